// Stands in for kelvara in the handoff tests: the program's update mode entry first, then,
// instead of a window, one run that checks, downloads, hands off to its own helper copy and
// confirms. Its settings come from the file named by KELVARA_TEST_UPDATE_CONFIG; the shipped
// program takes them from its build only.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "updates/handoff.hpp"
#include "util/json.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;

UpdateConfig config_from_environment() {
    UpdateConfig config;
    const char* file = std::getenv("KELVARA_TEST_UPDATE_CONFIG");
    if (!file) return config;
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto parsed = parse_json(text);
    if (!parsed) return config;
    const json& c = *parsed;
    config.base_url = c.value("base_url", "");
    config.trust_keys_text = c.value("trust_keys_text", "");
    config.ca_file = c.value("ca_file", "");
    config.state_folder = fs::path(c.value("state_folder", ""));
    config.temp_folder = c.value("temp_folder", "");
    config.helper_watchdog = std::chrono::milliseconds(c.value("helper_watchdog_ms", 60'000));
    config.helper_ready_timeout = std::chrono::milliseconds(c.value("helper_ready_ms", 30'000));
    config.app_exit_timeout = std::chrono::milliseconds(c.value("app_exit_ms", 30'000));
    return config;
}

// What a test asks to change in the handoff folder before the helper starts.
void tamper(const fs::path& folder) {
    const char* what = std::getenv("KELVARA_TEST_TAMPER");
    if (!what) return;
    const fs::path file = folder / what;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The last byte: in update.json the closing brace, in the program a section header field
    // the loader never reads.
    f.seekg(-1, std::ios::end);
    const char last = static_cast<char>(f.get());
    f.seekp(-1, std::ios::end);
    f.put(static_cast<char>(last ^ 0x01));
}

int fail(const UpdateError& error) {
    std::printf("error: %s\n", error.text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const UpdateConfig config = config_from_environment();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto exit_status = run_update_mode(args, config)) return *exit_status;
    if (args != std::vector<std::string>{"--hand-off"}) return 0;

    auto keys = load_trust_keys(config.trust_keys_text);
    if (!keys) return fail(keys.error());
    auto state = load_update_state(config.state_folder);
    if (!state) return fail(state.error());
    auto checked = check_for_update(kInstalledVersion, *state, *keys, config);
    if (!checked.result) return fail(checked.result.error());
    if (!*checked.result) {
        std::printf("no update\n");
        return 1;
    }
    auto downloaded = download_update(**checked.result, config);
    if (!downloaded) return fail(downloaded.error());
    auto helper = prepare_handoff(downloaded->installer(), downloaded->update(), config, tamper);
    if (!helper) return fail(helper.error());
    std::printf("helper %d\n", static_cast<int>(helper->pid()));
    std::fflush(stdout);
    if (auto confirmed = helper->confirm(); !confirmed) return fail(confirmed.error());
    return 0;
}
