// Frames of the real window (hidden, on the display in DISPLAY; run under xvfb-run for
// software OpenGL): the workspace with 10,000 entries and 200 projects, the locked page, and
// the time from opening the window to the first presented frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <GLFW/glfw3.h>

#include "app/session/session_controller.hpp"
#include "app/shell/desktop_window.hpp"
#include "util/uuid.hpp"

namespace {

using namespace kelvara;

std::filesystem::path temp_vault() {
    auto folder = std::filesystem::temp_directory_path() / ("kelvara-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / "vault.klv";
}

void fill_vault(UnlockedVault& vault, int entries, int projects) {
    for (int p = 0; p < projects; ++p) vault.data.projects.push_back({*new_uuid(), "Projekt " + std::to_string(p)});
    for (int e = 0; e < entries; ++e) {
        Entry entry;
        entry.id = *new_uuid();
        entry.title = "Zugang " + std::to_string(e);
        entry.username = "nutzer" + std::to_string(e);
        entry.password = *ProtectedSecret::protect("passwort-" + std::to_string(e));
        if (e % 4 != 0) entry.project_id = vault.data.projects[static_cast<std::size_t>(e % projects)].id;
        entry.created = entry.updated = 1700000000;
        vault.data.entries.push_back(std::move(entry));
    }
}

void BM_WorkspaceFrame(benchmark::State& state) {
    auto window = DesktopWindow::open(false);
    if (!window) {
        state.SkipWithError(window.error().c_str());
        return;
    }
    glfwSwapInterval(0);  // measure drawing, not the display's refresh
    SystemClock clock;
    const auto path = temp_vault();
    SessionController app(clock, path, KdfParams{8, 1, 1});
    app.master_password.assign("bench-passwort");
    app.master_password_repeat.assign("bench-passwort");
    app.create_from_inputs();
    fill_vault(*app.vault, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        (*window)->render_frame(app);
        glFinish();  // the software renderer's work belongs to the frame
    }
    app.lock_session();
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_WorkspaceFrame)->Args({10000, 200})->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LockedPageFrame(benchmark::State& state) {
    auto window = DesktopWindow::open(false);
    if (!window) {
        state.SkipWithError(window.error().c_str());
        return;
    }
    glfwSwapInterval(0);
    SystemClock clock;
    SessionController app(clock, temp_vault());
    for (auto _ : state) (*window)->render_frame(app);
}
BENCHMARK(BM_LockedPageFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Window, context, theme and fonts, logo texture, first frame presented.
void BM_OpenToFirstFrame(benchmark::State& state) {
    SystemClock clock;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto window = DesktopWindow::open(false);
        if (!window) {
            state.SkipWithError(window.error().c_str());
            return;
        }
        SessionController app(clock, temp_vault());
        (*window)->render_frame(app);
        glFinish();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_OpenToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
