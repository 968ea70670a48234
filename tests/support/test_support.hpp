/*
 * Gives tests a folder that disappears with its object, whole-file reads and writes, and short
 * ways to build entries and protected secrets. The peers build on the folder and file helpers for
 * their configs, keys and logs.
 */
#pragma once
// Shared helpers for unit tests: a temporary folder and tiny key-derivation parameters.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "vault/vault_file.hpp"

namespace kelvara::test {

// Argon2's smallest memory keeps vault tests fast.
inline constexpr KdfParams kFastKdf{8, 1, 1};

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random numbers in the name keep tests that run at the same time apart.
        path_ = std::filesystem::temp_directory_path() / ("kelvara-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as empty; TestSshd relies on this while it polls for a log.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces old content. The stream closes at the end of the statement, so the text is written out
// on return.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline ProtectedSecret secret(std::string_view text) { return *ProtectedSecret::protect(text); }

inline std::string reveal(const ProtectedSecret& value) { return std::string(value.reveal()->view()); }

inline Entry make_entry(std::string id, std::string title, std::string password = "pw") {
    Entry e;
    e.id = std::move(id);
    e.title = std::move(title);
    e.password = secret(password);
    // Fixed times keep entries the same from run to run.
    e.created = 1700000000;
    e.updated = 1700000000;
    return e;
}

}  // namespace kelvara::test
