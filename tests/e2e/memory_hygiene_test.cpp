// After a session that uses every kind of secret and then locks, no secret may be left in the
// program's memory: the live process's writable mappings (read from outside through
// /proc/PID/mem) and a core dump taken at that moment (gcore) are searched for each marker as
// UTF-8, hex, Base64 and Base32. The program is memory_hygiene_driver: kelvara's own window
// and session controller under Xvfb, used by the driver like a user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "memory_scan.hpp"
#include "messages_api_peer.hpp"
#include "mcp/native_messaging.hpp"
#include "platform/random.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"
#include "test_support.hpp"
#include "totp/totp.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Where AddressSanitizer keeps its shadow memory on x86-64 (never anything else there).
constexpr std::uint64_t kShadowBegin = 0x7fff7000, kShadowEnd = 0x10007fff8000;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string random_text(std::size_t size, std::string_view alphabet) {
    Bytes noise(size);
    platform::fill_random(noise);
    std::string out;
    for (const auto b : noise) out.push_back(alphabet[b % alphabet.size()]);
    return out;
}
std::string random_marker() { return random_text(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"); }
std::string random_base32() { return random_text(32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"); }

Bytes key_bytes(std::string_view base32) {
    const auto key = decode_base32_secret(base32);
    return key ? Bytes(key->key.data(), key->key.data() + key->key.size()) : Bytes{};
}

std::string base32_of(const Bytes& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint64_t buffer = 0;
    int bits = 0;
    for (const auto b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    return out;  // whole groups only are passed in, so nothing is left over
}

// Every spelling of a secret the program's code uses. For Base64 and Base32 the secret may
// start anywhere in a group, so each start offset gives its own run of whole groups.
std::map<std::string, Bytes> spellings(const Bytes& secret) {
    std::map<std::string, Bytes> out;
    out["raw"] = secret;
    out["hex"] = bytes_of(hex_encode(secret));
    std::string upper = hex_encode(secret);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out["HEX"] = bytes_of(upper);
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const Bytes part(secret.begin() + static_cast<std::ptrdiff_t>(shift),
                         secret.begin() + static_cast<std::ptrdiff_t>(shift + (secret.size() - shift) / 3 * 3));
        out["base64+" + std::to_string(shift)] = bytes_of(base64_encode(part));
    }
    for (std::size_t shift = 0; shift < 5; ++shift) {
        const Bytes part(secret.begin() + static_cast<std::ptrdiff_t>(shift),
                         secret.begin() + static_cast<std::ptrdiff_t>(shift + (secret.size() - shift) / 5 * 5));
        out["base32+" + std::to_string(shift)] = bytes_of(base32_of(part));
    }
    return out;
}

struct Pattern {
    std::string name;  // "marker/spelling"
    Bytes bytes;
    // Text as UTF-32 characters of screen cells: each character a 32-bit value, the next one
    // any whole number of 32-bit words further (cell records of up to 128 bytes).
    bool cells = false;
};

bool cells_match(const std::uint8_t* at, const std::uint8_t* end, const Bytes& text, std::size_t stride) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t* c = at + i * stride;
        if (c + 4 > end || c[0] != text[i] || c[1] != 0 || c[2] != 0 || c[3] != 0) return false;
    }
    return true;
}

// Patterns indexed by their first two bytes, so each byte of memory is looked at once.
class Scanner {
public:
    explicit Scanner(std::vector<Pattern> patterns) : patterns_(std::move(patterns)), index_(65536) {
        for (std::size_t i = 0; i < patterns_.size(); ++i) {
            const Pattern& p = patterns_[i];
            const std::size_t key = p.bytes[0] | (p.cells ? 0u : static_cast<unsigned>(p.bytes[1]) << 8);
            index_[key].push_back(i);
        }
    }

    std::vector<std::string> find_all(const std::uint8_t* data, std::size_t size, std::uint64_t base,
                                      const std::string& where) const {
        std::vector<std::string> hits;
        const std::uint8_t* end = data + size;
        for (std::size_t i = 0; i + 1 < size; ++i) {
            const auto& candidates = index_[data[i] | (static_cast<unsigned>(data[i + 1]) << 8)];
            for (const std::size_t c : candidates) {
                const Pattern& p = patterns_[c];
                bool found = false;
                if (p.cells) {
                    for (std::size_t stride = 4; stride <= 128 && !found; stride += 4)
                        found = cells_match(data + i, end, p.bytes, stride);
                } else {
                    found = i + p.bytes.size() <= size && std::memcmp(data + i, p.bytes.data(), p.bytes.size()) == 0;
                }
                if (!found) continue;
                std::ostringstream line;
                line << p.name << " at 0x" << std::hex << base + i << " in " << where << "\n    around it: ";
                // What lies around a hit usually names the buffer it sits in.
                for (std::size_t k = i >= 48 ? i - 48 : 0; k < std::min(size, i + 96); ++k)
                    line << (data[k] >= 0x20 && data[k] < 0x7F ? static_cast<char>(data[k]) : '.');
                hits.push_back(line.str());
            }
        }
        return hits;
    }

private:
    std::vector<Pattern> patterns_;
    std::vector<std::vector<std::size_t>> index_;
};

// The live process: every readable and writable mapping, read through /proc/PID/mem. Nothing
// when the kernel does not let this process read it.
std::optional<std::vector<std::string>> scan_process(pid_t pid, const Scanner& scanner) {
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return std::nullopt;
    std::vector<std::string> hits;
    bool read_any = false;
    for (const auto& [begin, end, line] : test::writable_mappings(std::to_string(pid))) {
        // AddressSanitizer's shadow of the heap, not the heap itself.
        if (begin >= kShadowBegin && end <= kShadowEnd) continue;
        Bytes region(end - begin);
        std::size_t got = 0;
        while (got < region.size()) {
            const ssize_t n = ::pread(mem, region.data() + got, region.size() - got, static_cast<off_t>(begin + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        read_any = read_any || got > 0;
        for (auto& hit : scanner.find_all(region.data(), got, begin, line)) hits.push_back(std::move(hit));
    }
    ::close(mem);
    if (!read_any) return std::nullopt;
    return hits;
}

std::vector<std::string> scan_file(const fs::path& path, const Scanner& scanner) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return {"core file unreadable"};
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return {"core file unreadable"};
    auto hits = scanner.find_all(static_cast<const std::uint8_t*>(data), size, 0, "core file offset");
    ::munmap(data, size);
    return hits;
}

std::string masked_hex(std::string_view text) {
    Bytes masked;
    for (const char c : text) masked.push_back(static_cast<std::uint8_t>(c ^ 0xA5));
    return hex_encode(masked);
}

// Xvfb on a display number it picks itself.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const fs::path file = dir_ / "display";
        process_ = test::ChildProcess::spawn(
            {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>" + file.string()});
        for (int i = 0; i < 100 && process_; ++i) {
            std::string number = test::read_file(file);
            while (!number.empty() && number.back() == '\n') number.pop_back();
            if (!number.empty()) {
                display_ = ":" + number;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    const std::string& display() const { return display_; }

private:
    test::TempDir dir_;
    std::optional<test::ChildProcess> process_;
    std::string display_;
};

class Driver {
public:
    explicit Driver(test::ChildProcess process) : process_(std::move(process)) {}
    // The next progress line; fails the test with the driver's last words when it stops.
    std::string expect(std::string_view wanted, std::chrono::seconds bound = 120s) {
        for (;;) {
            const auto line = test::read_line(process_.out_fd(), bound);
            if (!line) return "no line";
            if (line->starts_with(wanted)) return *line;
            if (line->starts_with("error ")) return *line;
        }
    }
    void send(const std::string& line) { test::write_all(process_.in_fd(), line + "\n"); }
    pid_t pid() const { return process_.pid(); }
    test::ChildProcess& process() { return process_; }

private:
    test::ChildProcess process_;
};

TEST(MemoryHygiene, NoSecretIsLeftInMemoryAfterLock) {
    const auto started = std::chrono::steady_clock::now();
    auto progress = [&](const char* step) {
        std::cout << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
                  << " s: " << step << std::endl;
    };
    test::TempDir home;
    VirtualDisplay display;
    if (display.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    // What the user knows and types.
    const std::string master = random_marker(), edited = random_marker(), passphrase = random_marker(),
                      assistant_key = "sk-ant-" + random_marker(), terminal = random_marker();
    // What the vault holds.
    const std::string login_password = random_marker(), notes = random_marker(), api_key = random_marker(),
                      totp_key = random_base32(), mfa_key = random_base32();

        fs::create_directories(home / "keys");
    fs::create_directories(home / "backup");
    const fs::path vault_path = home / "vault.klv", key_file = home / "keys" / "vault.key", ssh_key = home / "id_ed25519";
    {
        auto vault = create_vault(vault_path, master, test::kFastKdf);
        ASSERT_TRUE(vault) << vault.error().text();
        const auto activated = activate_key_file(*vault, master, key_file, home / "backup" / "vault.klv");
        ASSERT_TRUE(activated) << activated.error();
        Entry shop = test::make_entry("shop", "Shop", login_password);
        shop.username = "anna";
        shop.url = "https://shop.example";
        shop.notes = *ProtectedSecret::protect(notes);
        Entry api = test::make_entry("api", "Zahlungsdienst", api_key);
        api.kind = EntryKind::ApiKey;
        Entry totp = test::make_entry("totp", "Bank", totp_key);
        totp.kind = EntryKind::Totp;
        vault->data.entries = {std::move(shop), std::move(api), std::move(totp)};
        MfaState mfa;
        mfa.secret = *ProtectedSecret::protect(mfa_key);
        vault->data.mfa = std::move(mfa);
        ASSERT_TRUE(save_vault(*vault));
    }
    const std::string key_file_bytes = test::read_file(key_file);
    ASSERT_EQ(key_file_bytes.size(), 40u);

    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "deploy", "-f",
                                 ssh_key.string()}).status, 0);
    Bytes ssh_seed;
    {
        auto container = parse_openssh_private_key(test::read_file(ssh_key));
        ASSERT_TRUE(container);
        auto decrypted = decrypt_private_key(*container, passphrase);
        ASSERT_TRUE(decrypted) << decrypted.error();
        ssh_seed.assign(decrypted->secret.data(), decrypted->secret.data() + 32);
    }

    std::optional<test::TestSshd> sshd;
    sshd.emplace();
    if (sshd->running()) {
        sshd->authorize(test::read_file(ssh_key.string() + ".pub"));
    } else {
        std::cout << "no SSH login: " << sshd->why_not() << "\n";
        sshd.reset();
    }
    test::MessagesApiPeer messages;
    std::string messages_arg = "-";
    if (messages.ready()) {
        messages.reply_text("Keine schwachen Passwörter.");
        const auto endpoint = messages.endpoint();
        messages_arg = endpoint.base_url + "," + endpoint.ca_file.string();
    }

    auto process = test::ChildProcess::spawn(
        {"sh", "-c",
         // Mesa keeps a few blocks to the end: the leak check is not this test's business.
         "ASAN_OPTIONS=detect_leaks=0 exec \"$0\" \"$@\" 2>" + (home / "driver.err").string(), KELVARA_HYGIENE_DRIVER, vault_path.string(),
         key_file.string(), ssh_key.string(), sshd ? std::to_string(sshd->port()) : "0", messages_arg},
        {.in = true, .out = true});
    ASSERT_TRUE(process);
    Driver driver(std::move(*process));
    auto driver_log = [&] { return test::read_file(home / "driver.err"); };

    const auto mfa_code = compute_totp_code(*ProtectedSecret::protect(mfa_key), TotpSettings{},
                                            static_cast<std::uint64_t>(std::time(nullptr)));
    ASSERT_TRUE(mfa_code);
    driver.send("master " + masked_hex(master));
    driver.send("mfa " + masked_hex(mfa_code->code));
    driver.send("edited " + masked_hex(edited));
    driver.send("passphrase " + masked_hex(passphrase));
    driver.send("assistant " + masked_hex(assistant_key));
    driver.send("terminal " + masked_hex(terminal));
    driver.send("end");

    ASSERT_EQ(driver.expect("unlocked"), "unlocked") << driver_log();
    progress("unlocked");
    ASSERT_EQ(driver.expect("copied"), "copied") << driver_log();
    const std::string generated_line = driver.expect("generated ");
    ASSERT_TRUE(generated_line.starts_with("generated ")) << generated_line << driver_log();
    std::string generated;
    for (const auto b : hex_decode(generated_line.substr(10)).value_or(Bytes{}))
        generated.push_back(static_cast<char>(b ^ 0xA5));
    ASSERT_FALSE(generated.empty());
    if (messages.ready()) {
        EXPECT_EQ(driver.expect("assistant answered"), "assistant answered") << driver_log();
    }
    if (sshd) {
        EXPECT_EQ(driver.expect("ssh done"), "ssh done") << driver_log();
        // OpenSSH signs in through the program's agent, the key's passphrase typed in the window.
        const std::string agent = driver.expect("agent-ready ");
        ASSERT_TRUE(agent.starts_with("agent-ready ")) << agent << driver_log();
        test::write_file(home / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->host_public_key());
        const auto login = test::run_program(
            {"ssh", "-F", "/dev/null", "-o", "IdentityAgent=" + agent.substr(12), "-o", "IdentitiesOnly=no", "-o",
             "BatchMode=yes", "-o", "UserKnownHostsFile=" + (home / "known_hosts").string(), "-o",
             "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "PreferredAuthentications=publickey",
             "-p", std::to_string(sshd->port()), std::string(test::TestSshd::kUser) + "@127.0.0.1", "true"},
            {}, 60s);
        EXPECT_EQ(login.status, 0) << std::string(login.out.begin(), login.out.end());
        driver.send("agent-done");
    }
    ASSERT_EQ(driver.expect("bridge-ready"), "bridge-ready") << driver_log();
    progress("bridge ready");

    // An MCP client and the browser each get the login's new password through the bridge.
    {
        auto mcp = test::ChildProcess::spawn({KELVARA_MCP_BINARY}, {.in = true, .out = true});
        ASSERT_TRUE(mcp);
        test::write_all(mcp->in_fd(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_password","arguments":{"id":"shop"}}})"
                                      "\n");
        const auto answer = test::read_line(mcp->out_fd(), 60s);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->contains(edited)) << *answer;
    }
    {
        auto browser = test::ChildProcess::spawn({KELVARA_MCP_BINARY, std::string(mcp::kExtensionOrigin)},
                                                 {.in = true, .out = true});
        ASSERT_TRUE(browser);
        const std::string request = R"({"origin":"https://shop.example"})";
        const char length[4] = {static_cast<char>(request.size()), 0, 0, 0};
        test::write_all(browser->in_fd(), std::string_view(length, 4));
        test::write_all(browser->in_fd(), request);
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = ::read(browser->out_fd(), buffer, sizeof buffer)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
        EXPECT_TRUE(reply.contains(edited)) << reply;
    }
    driver.send("bridge-done");
    ASSERT_EQ(driver.expect("locked"), "locked") << driver_log();
    progress("locked");

    const std::map<std::string, Bytes> secrets = {
        {"master password", bytes_of(master)},
        {"key-file key", Bytes(key_file_bytes.begin() + 8, key_file_bytes.end())},
        {"login password", bytes_of(login_password)},
        {"edited password", bytes_of(edited)},
        {"generated password", bytes_of(generated)},
        {"notes", bytes_of(notes)},
        {"API key", bytes_of(api_key)},
        {"TOTP key", bytes_of(totp_key)},
        {"TOTP key bytes", key_bytes(totp_key)},
        {"MFA key", bytes_of(mfa_key)},
        {"MFA key bytes", key_bytes(mfa_key)},
        {"SSH passphrase", bytes_of(passphrase)},
        {"SSH private key", ssh_seed},
        {"assistant key", bytes_of(assistant_key)},
        {"terminal text", bytes_of(terminal)},
    };
    std::vector<Pattern> patterns;
    for (const auto& [name, secret] : secrets) {
        for (auto& [spelling, bytes] : spellings(secret)) patterns.push_back({name + "/" + spelling, std::move(bytes)});
        if (std::ranges::all_of(secret, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; }))
            patterns.push_back({name + "/utf32-cells", secret, true});
    }

    const Scanner scanner(std::move(patterns));
    const auto live = scan_process(driver.pid(), scanner);
    if (!live) {
        GTEST_SKIP() << "The kernel does not let this test read the program's memory (/proc/PID/mem needs root "
                        "or ptrace permission), so the memory scan cannot run.";
    }
    progress("live memory read");
    std::string report;
    for (const auto& hit : *live) report += "  " + hit + "\n";
    EXPECT_TRUE(live->empty()) << "secrets in the live process after lock:\n" << report;

#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's heap reserves most of a gigabyte that gcore writes out: minutes on a
    // shared machine for what the live scan just read. The release build takes the core dump.
    std::cout << "no core dump in the AddressSanitizer build\n";
    driver.process().close_input();
    EXPECT_EQ(driver.process().wait_for(60s), 0) << driver_log();
    return;
#endif
    progress("core dump");
    const fs::path core = home / "core";
    const auto dumped = test::run_program({"sh", "-c", "exec gcore -o \"$0\" \"$1\" 2>&1", core.string(), std::to_string(driver.pid())}, {}, 240s);
    const fs::path core_file = core.string() + "." + std::to_string(driver.pid());
    const std::string gcore_output(dumped.out.begin(), dumped.out.end());
    if (dumped.status != 0 && gcore_output.contains("ptrace")) {
        driver.process().close_input();
        GTEST_SKIP() << "gcore may not attach to the program here (ptrace not permitted), so the core dump "
                        "cannot be searched; the live memory scan above ran.\n" << gcore_output;
    }
    ASSERT_TRUE(dumped.status == 0 && fs::exists(core_file)) << gcore_output;
    progress("core dump written");
    const auto in_core = scan_file(core_file, scanner);
    fs::remove(core_file);
    report.clear();
    for (const auto& hit : in_core) report += "  " + hit + "\n";
    EXPECT_TRUE(in_core.empty()) << "secrets in the core dump after lock:\n" << report;

    driver.process().close_input();
    EXPECT_EQ(driver.process().wait_for(60s), 0) << driver_log();
}

}  // namespace
}  // namespace kelvara
