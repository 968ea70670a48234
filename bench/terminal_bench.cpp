// The terminal under a flood: 50 MiB of coloured shell output (as `cat` of a highlighted log
// prints it) in the worker's 16 KiB pieces, at most 32 per frame, through the screen model and
// the headless drawing of the terminal tab. Reports throughput and the interface thread's CPU
// time per frame (thread CPU clock): median, 99th percentile and maximum.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/ssh_screen/terminal_view_ui.hpp"
#include "app/widgets/theme.hpp"

namespace {

using namespace kelvara;

constexpr std::size_t kPiece = 16 * 1024;
constexpr std::size_t kPiecesPerFrame = 32;

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One MiB of typical output: log lines with coloured levels, `ls --color` style names, some
// bold, dim and 256-colour text and a few umlauts; repeated to the flood size.
std::string sample_output() {
    static const char* kLevels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[1;31mFEHLER\x1b[0m",
                                    "\x1b[2mDEBUG\x1b[22m"};
    static const char* kWords[] = {"Verbindung", "übertragen", "Datei", "/var/log/syslog", "Größe", "Prüfsumme",
                                   "\x1b[1;34mordner/\x1b[0m", "\x1b[38;5;208mgeändert\x1b[39m", "ok", "12345"};
    std::string out;
    for (unsigned i = 0; out.size() < 1024 * 1024; ++i) {
        out += "\x1b[90m2025-01-0" + std::to_string(i % 9 + 1) + " 12:" + std::to_string(10 + i % 50) + "\x1b[0m ";
        out += kLevels[i % 4];
        const unsigned words = 3 + i % 9;
        for (unsigned w = 0; w < words; ++w) {
            out += ' ';
            out += kWords[(i * 7 + w * 3) % 10];
        }
        out += "\r\n";
    }
    return out;
}

struct Headless {
    Headless() {
        ImGui::CreateContext();
        install_theme();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = {1240, 780};
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL 3 renderer
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~Headless() { ImGui::DestroyContext(); }
};

// The terminal tab's space in the 1240 × 780 window, below the status and the tabs.
const ImVec2 kTerminalArea{940, 560};

// As the session drains and draws: queued output applied within `budget`, then the tab.
TerminalSend frame(TerminalView& view, std::span<const std::vector<std::uint8_t>> output = {},
                   std::chrono::microseconds budget = kTerminalOutputBudget) {
    for (const auto& piece : output) view.take_output(piece);
    view.apply_output(budget);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({260, 180});
    ImGui::SetNextWindowSize(kTerminalArea);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::Begin("ssh-terminal", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    TerminalSend send = draw_terminal(view, {.usable = true, .blocked = false});
    ImGui::End();
    ImGui::Render();
    return send;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// range(0): MiB of output; range(1): output budget per frame in microseconds (0: none).
void BM_TerminalFlood(benchmark::State& state) {
    Headless context;
    const std::string sample = sample_output();
    const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    const auto budget = state.range(1) > 0 ? std::chrono::microseconds(state.range(1)) : std::chrono::hours(1);
    std::vector<double> frame_cpu;
    std::size_t frames = 0;
    double wall_seconds = 0;
    for (auto _ : state) {
        TerminalView view;
        view.focused = true;
        frame(view);  // lay out once before the flood
        std::size_t sent = 0;
        std::vector<std::vector<std::uint8_t>> pieces;
        const auto start = std::chrono::steady_clock::now();
        while (sent < total || view.backlog_bytes() > 0) {
            pieces.clear();
            // The screen drains at most 32 events per frame and none while the terminal is behind.
            while (sent < total && pieces.size() < kPiecesPerFrame && view.wants_output()) {
                const std::size_t at = sent % sample.size();
                const std::size_t len = std::min({kPiece, total - sent, sample.size() - at});
                pieces.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(at),
                                    sample.begin() + static_cast<std::ptrdiff_t>(at + len));
                sent += len;
            }
            const double before = thread_cpu_ms();
            frame(view, pieces, budget);
            frame_cpu.push_back(thread_cpu_ms() - before);
            ++frames;
        }
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(view.screen.cursor());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["MiB_per_s"] = static_cast<double>(total * state.iterations()) / (1024.0 * 1024.0) / wall_seconds;
    state.counters["cpu_ms_median"] = percentile(frame_cpu, 0.5);
    state.counters["cpu_ms_p99"] = percentile(frame_cpu, 0.99);
    state.counters["cpu_ms_max"] = percentile(frame_cpu, 1.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TerminalFlood)->Args({50, 2500})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TerminalFlood)->Args({4, 0})->Iterations(1)->Unit(benchmark::kSecond);

// A still screen full of coloured text: the cost of drawing alone, every frame.
void BM_TerminalIdleFrame(benchmark::State& state) {
    Headless context;
    TerminalView view;
    view.focused = true;
    const std::string sample = sample_output();
    const std::vector<std::vector<std::uint8_t>> fill{{sample.begin(), sample.begin() + 64 * 1024}};
    frame(view, fill);
    std::vector<double> frame_cpu;
    for (auto _ : state) {
        const double before = thread_cpu_ms();
        frame(view);
        frame_cpu.push_back(thread_cpu_ms() - before);
    }
    state.counters["cpu_ms_median"] = percentile(frame_cpu, 0.5);
    state.counters["columns"] = view.screen.size().columns;
    state.counters["rows"] = view.screen.size().rows;
}
BENCHMARK(BM_TerminalIdleFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The screen model alone at the start size and at the tab's size.
void BM_TerminalModelFeed(benchmark::State& state) {
    const std::string sample = sample_output();
    TerminalScreen screen;
    screen.resize({static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))});
    const std::span bytes{reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size()};
    for (auto _ : state)
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
            screen.feed(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
    state.SetBytesProcessed(static_cast<std::int64_t>(sample.size() * state.iterations()));
}
BENCHMARK(BM_TerminalModelFeed)->Args({80, 24})->Args({128, 38})->Args({240, 100})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
