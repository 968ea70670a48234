#pragma once
// KeePass peers for the interchange tests: keepassxc-cli, and pykeepass through the fixture
// script (Debian's python3, where pykeepass lives).
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace kelvara::test {

inline const std::string kKdbxFixture = std::string(KELVARA_TEST_PEERS) + "/kdbx_fixture.py";

inline bool have_kdbx_peers() {
    return std::filesystem::exists("/usr/bin/keepassxc-cli") && run_program({"/usr/bin/python3", "-c", "import pykeepass"}).status == 0;
}

// Runs the fixture script; true when it wrote the file.
inline bool make_fixture(const std::filesystem::path& out, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", kKdbxFixture, out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, std::chrono::seconds(60)).status == 0 && std::filesystem::exists(out);
}

struct CliResult {
    int status = -1;
    std::string out;
};

// keepassxc-cli with `input` (the database password first) on its standard input.
inline CliResult keepassxc(std::vector<std::string> args, std::string_view input) {
    args.insert(args.begin(), "/usr/bin/keepassxc-cli");
    auto run = run_program(args, input, std::chrono::seconds(60));
    return {run.status.value_or(-1), std::string(run.out.begin(), run.out.end())};
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    return {text.begin(), text.end()};
}

}  // namespace kelvara::test
