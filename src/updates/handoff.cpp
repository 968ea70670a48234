/*
 * Hands a verified update to a copy of the app's own executable, which installs it after the app
 * has ended. prepare_handoff checks metadata and installer, fills a fresh private folder, starts
 * the helper there and pipes it the app's pid, start time and a random token. The helper repeats
 * the checks, echoes the token, waits for confirmation and for the app's exit, then runs the
 * installer. A marker with the helper's identity lets a later start remove a folder left behind.
 */
#include "updates/handoff.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/random.hpp"
#include "platform/thread_name.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using install::Fd;

// Lowest byte first whatever the machine's own order: 0x0102 in four bytes becomes 02 01 00 00.
// get_le must be given the same width.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// `name` must be lower case, because only the file name is lowered.
bool is_named(const fs::path& path, const char* name) { return ascii_lower(path.filename().string()) == name; }

// Resolves symbolic links and needs an existing path; anything else gives nullopt.
std::optional<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    auto result = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return result;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Removes what it can: the installer and metadata, then the helper copy; the marker stays
// while the helper copy cannot go, so a later start tries again.
void remove_handoff_folder(const fs::path& folder) {
    // lstat does not follow links, so a symbolic link in place of the folder is left alone.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    ::unlink((folder / kInstallerFile).c_str());
    ::unlink((folder / kEnvelopeFile).c_str());
    // A missing helper copy counts as removed, which covers folders whose filling stopped early.
    // On any other error the rmdir succeeds only if the folder is empty, so a marker inside
    // survives.
    if (::unlink((folder / kHelperExecutable).c_str()) != 0 && errno != ENOENT) {
        ::rmdir(folder.c_str());
        return;
    }
    ::unlink((folder / kCompletedFile).c_str());
    ::rmdir(folder.c_str());
}

// Checks the signed metadata as both sides do: trust keys, clock, envelope, newer version.
UpdateResult<VerifiedManifest> verify_for_install(std::string_view envelope, const UpdateConfig& config) {
    auto keys = load_trust_keys(config.trust_keys_text);
    if (!keys) return std::unexpected(keys.error());
    auto now = read_unix_clock(config);
    // Without a readable clock the time window cannot be judged, so the update fails here.
    if (!now) return update_fail(UpdateFailure::OpenFailure);
    auto verified = verify_update_envelope(envelope, *keys, *now, config.base_url);
    if (!verified) return verified;
    // An equal version is refused too, so the installed release is not installed again.
    if (*parse_release_version(verified->manifest.version) <= *parse_release_version(kInstalledVersion))
        return update_fail(UpdateFailure::NotNewer);
    return verified;
}

// The decision is made inside the callback of update_state_locked, on the state that call
// provides. A successful helper run passes through here twice with the same revision.
UpdateResult<void> apply_rollback_rule(const UpdateConfig& config, const VerifiedManifest& verified) {
    auto stored = update_state_locked(config.state_folder, [&](const UpdateState& state) {
        return accept_revision(state, verified.manifest.revision, verified.payload_sha256);
    });
    if (!stored) return std::unexpected(stored.error());
    return {};
}

// The checks that fill a new handoff folder; failures leave removing it to the caller.
UpdateResult<install::Child> fill_and_start(const fs::path& folder, int installer, int own_executable,
                                            const VerifiedManifest& verified, std::string_view envelope,
                                            const HandoffHook& hook) {
    // The size comes from the signed metadata, not from the file.
    if (auto copied = install::copy_file(installer, folder / kInstallerFile, verified.manifest.size, 0700); !copied)
        return std::unexpected(copied.error());
    const auto own_size = install::file_size(own_executable);
    if (!own_size) return update_fail(UpdateFailure::OpenFailure);
    if (auto copied = install::copy_file(own_executable, folder / kHelperExecutable, *own_size, 0700); !copied)
        return std::unexpected(copied.error());
    if (auto written = install::write_new_file(folder / kEnvelopeFile, bytes_of(envelope)); !written)
        return std::unexpected(written.error());
    auto helper = install::open_regular(folder / kHelperExecutable);
    if (!helper) return std::unexpected(helper.error());
    // Runs when the folder is complete but the helper has not started yet.
    if (hook) hook(folder);
    return install::spawn_piped(folder / kHelperExecutable,
                                std::vector<std::string>{(folder / kHelperExecutable).string(), kInstallUpdateSwitch});
}

}  // namespace

// Fixed layout: the magic at 0, the pid at 8, the start time at 12 and the token at 20.
// decode_handoff_message reads the same offsets, so both must change together.
std::array<std::uint8_t, kHandoffMessageSize> encode_handoff_message(const HandoffMessage& message) {
    std::array<std::uint8_t, kHandoffMessageSize> out{};
    std::copy(kHandoffMagic.begin(), kHandoffMagic.end(), out.begin());
    put_le(out.data() + 8, message.pid, 4);
    put_le(out.data() + 12, message.start_time, 8);
    std::copy(message.token.begin(), message.token.end(), out.begin() + 20);
    return out;
}

// The size is compared first, so a short read gives nullopt and the fixed offsets below stay
// inside the span.
std::optional<HandoffMessage> decode_handoff_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kHandoffMessageSize || !std::equal(kHandoffMagic.begin(), kHandoffMagic.end(), bytes.begin()))
        return std::nullopt;
    HandoffMessage message;
    message.pid = static_cast<std::uint32_t>(get_le(bytes.data() + 8, 4));
    message.start_time = get_le(bytes.data() + 12, 8);
    std::copy_n(bytes.begin() + 20, 32, message.token.begin());
    return message;
}

// Uses the same offsets as the handoff message but ends after the start time, without a token.
std::array<std::uint8_t, kMarkerSize> encode_marker(const install::ProcessIdentity& helper) {
    std::array<std::uint8_t, kMarkerSize> out{};
    std::copy(kHandoffMagic.begin(), kHandoffMagic.end(), out.begin());
    put_le(out.data() + 8, static_cast<std::uint32_t>(helper.pid), 4);
    put_le(out.data() + 12, helper.start_time, 8);
    return out;
}

// The start time belongs to the identity because the system reuses pids.
std::optional<install::ProcessIdentity> decode_marker(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kMarkerSize || !std::equal(kHandoffMagic.begin(), kHandoffMagic.end(), bytes.begin()))
        return std::nullopt;
    return install::ProcessIdentity{static_cast<pid_t>(get_le(bytes.data() + 8, 4)), get_le(bytes.data() + 12, 8)};
}

// Judges only the text of the path and never touches the disk. It also refuses names that are
// special on Windows, and returns an accepted path unchanged.
UpdateResult<fs::path> check_safe_directory(std::string_view path) {
    const auto refuse = [] { return update_fail(UpdateFailure::InvalidHandoff); };
    if (!is_valid_utf8(path) || path.empty() || path.front() != '/') return refuse();
    // Length is counted in UTF-16 units, where a code point above U+FFFF takes two. A slash and
    // 119 such characters make 239 and pass; with 120 they make 241 and are refused.
    std::size_t utf16_units = 0;
    for_each_code_point(path, [&](char32_t c) { utf16_units += c > 0xFFFF ? 2 : 1; });
    if (utf16_units > 240) return refuse();
    // The root has no components, and the loop below would refuse it as an empty one.
    if (path == "/") return fs::path(path);
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        // An empty component comes from "//" or from a trailing slash, so "/a/" is refused.
        if (component.empty() || component == "." || component == ".." || component.back() == ' ' ||
            component.back() == '.')
            return refuse();
        bool bad = false;
        for_each_code_point(component, [&](char32_t c) {
            if (is_control(c) || c == ':' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '|' || c == '?' ||
                c == '*')
                bad = true;
        });
        if (bad) return refuse();
        // Device names are compared without case and only up to the first dot, so "nul.txt" is
        // refused while "nullable" passes.
        std::string stem = ascii_lower(component.substr(0, component.find('.')));
        for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
            if (stem == device) return refuse();
        // Only a single digit from 1 to 9, or a superscript 1, 2 or 3, makes a port name:
        // "com1.log" is refused, "COM0" and "COM10" pass.
        if (stem.starts_with("COM") || stem.starts_with("LPT")) {
            const std::string_view digit = std::string_view(stem).substr(3);
            if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
                digit == "\u00B3")
                return refuse();
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return fs::path(path);
}

// The prefix takes 8 characters, which leaves 8 to 56 for the suffix. prepare_handoff creates
// names of 24 characters. Both run_helper and the cleanup rely on this test before they treat a
// folder as a handoff.
bool is_handoff_folder_name(std::string_view name) {
    if (!name.starts_with("handoff-") || name.size() < 16 || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The state folder must already exist, because it is resolved to its canonical path; the staging
// folder itself need not. run_helper compares its own location with this result.
UpdateResult<fs::path> staging_folder(const UpdateConfig& config) {
    if (!config.state_folder) return update_fail(UpdateFailure::NoSafeLocation);
    auto parent = canonical_path(*config.state_folder);
    if (!parent) return update_fail(UpdateFailure::OpenFailure);
    return check_safe_directory((*parent / "update-staging").string());
}

ReadyHelper::~ReadyHelper() {
    // Unconfirmed, the helper ends by itself once its input closes; confirmed, it outlives us.
    input_.reset();
    // A confirmed helper is not reaped here, since it is itself waiting for this process to exit.
    if (pid_ > 0 && !confirmed_) install::reap_in_background(pid_);
}

// Closing the input is part of the confirmation: the helper expects the byte and then the end of
// input. A second call finds the pipe closed and fails.
UpdateResult<void> ReadyHelper::confirm() {
    const std::uint8_t confirmation = 'C';
    const bool sent = input_.valid() && install::write_fully(input_.get(), std::span(&confirmation, 1));
    input_.reset();
    if (!sent) return update_fail(UpdateFailure::OpenFailure);
    confirmed_ = true;
    return {};
}

// Returns a helper only after it has passed its own checks and echoed the token. The installation
// goes ahead only if the caller then calls confirm() and lets the app exit; dropping the result
// instead ends the helper.
UpdateResult<ReadyHelper> prepare_handoff(const fs::path& installer, const VerifiedUpdate& update,
                                          const UpdateConfig& config, const HandoffHook& hook) {
    auto verified = verify_for_install(update.envelope, config);
    if (!verified) return std::unexpected(verified.error());

    // The helper will look up this process by pid and expect the app's file name, so a process
    // that could not pass that test stops here.
    auto own = canonical_path("/proc/self/exe");
    const auto image = install::process_image(::getpid());
    if (!own || !is_named(*own, kAppExecutable) || !image || *image != *own)
        return update_fail(UpdateFailure::InvalidHandoff);
    const install::ProcessIdentity identity = install::own_identity();
    // A start time of 0 is treated as unreadable. Without it the helper could not tell this
    // process from a later one with the same pid.
    if (identity.start_time == 0) return update_fail(UpdateFailure::OpenFailure);

    // The same descriptor is hashed here and copied in fill_and_start, so replacing the file at
    // that path in between does not change what is copied.
    auto setup = install::open_regular(installer);
    if (!setup) return std::unexpected(setup.error());
    auto digest = install::hash_file(setup->get(), verified->manifest.size);
    if (!digest || *digest != verified->manifest.sha256) return update_fail(UpdateFailure::InvalidHandoff);
    auto own_file = install::open_regular(*own);
    if (!own_file) return std::unexpected(own_file.error());

    if (!config.state_folder) return update_fail(UpdateFailure::NoSafeLocation);
    // Must come before staging_folder, which can resolve only an existing state folder.
    if (auto made = install::ensure_private_folder(*config.state_folder); !made) return std::unexpected(made.error());
    auto staging = staging_folder(config);
    if (!staging) return std::unexpected(staging.error());
    if (auto made = install::ensure_private_folder(*staging); !made) return std::unexpected(made.error());

    fs::path folder;
    // A name that is already taken leaves `folder` empty and leads to a new suffix. Real errors
    // end the loop at once, and 100 taken names count as failure.
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
        auto suffix = random_alnum(16);
        if (!suffix) return std::unexpected(suffix.error());
        auto created = install::create_private_folder(*staging / ("handoff-" + *suffix));
        if (!created) return std::unexpected(created.error());
        if (*created) folder = *staging / ("handoff-" + *suffix);
    }
    if (folder.empty()) return update_fail(UpdateFailure::OpenFailure);

    HandoffMessage message{static_cast<std::uint32_t>(identity.pid), identity.start_time, {}};
    // The helper must send this token back, which ties its ready message to this one handoff.
    if (!platform::fill_random(message.token)) {
        remove_handoff_folder(folder);
        return update_fail(UpdateFailure::OpenFailure);
    }
    auto child = fill_and_start(folder, setup->get(), own_file->get(), *verified, update.envelope, hook);
    if (!child) {
        remove_handoff_folder(folder);
        return std::unexpected(child.error());
    }
    const auto encoded = encode_handoff_message(message);
    const bool sent = install::write_fully(child->input.get(), encoded);
    // From here on every return that drops `helper` closes its input, and the helper ends at the
    // end of input.
    ReadyHelper helper(child->pid, std::move(child->input));
    if (!sent) {
        remove_handoff_folder(folder);
        return update_fail(UpdateFailure::InvalidHandoff);
    }

    // From here the helper owns the folder; it removes it or leaves its marker for a later start.
    auto [tx, rx] = make_oneshot<std::vector<std::uint8_t>>();
    // A plain descriptor number suffices, because `child` keeps it open and the reader is joined
    // before this function returns.
    const int output = child->output.get();
    const int timeout_ms = static_cast<int>(config.helper_ready_timeout.count());
    std::thread reader([tx = std::move(tx), output, timeout_ms]() mutable {
        platform::set_current_thread_name("update-ready");
        tx.send(install::read_exactly(output, kReadyMessageSize, timeout_ms));
    });
    // The call blocks here for up to the ready timeout. After the join the result is already in
    // the channel, so try_receive need not wait.
    reader.join();
    auto ready = rx.try_receive();
    // A timeout or an early exit of the helper gives too few bytes and is reported as not ready; a
    // full message with wrong content is an invalid handoff.
    if (!ready || ready->size() != kReadyMessageSize) return update_fail(UpdateFailure::HelperNotReady);
    if (!std::equal(kReadyMagic.begin(), kReadyMagic.end(), ready->begin()) ||
        sodium_memcmp(ready->data() + 8, message.token.data(), message.token.size()) != 0)
        return update_fail(UpdateFailure::InvalidHandoff);
    return helper;
}

namespace {

// The helper's run, after its handoff folder is known and open.
class Helper {
public:
    Helper(const UpdateConfig& config, fs::path folder) : config_(config), folder_(std::move(folder)) {}

    // Runs the installation under a watchdog that covers only the time up to the confirmation.
    // After that the wait for the app has its own timeout, and the installer may take as long as
    // it needs.
    int run() {
        std::atomic<bool> watchdog_done{false};
        std::thread watchdog([this, &watchdog_done] {
            platform::set_current_thread_name("update-watchdog");
            const auto deadline = std::chrono::steady_clock::now() + config_.helper_watchdog;
            while (!confirmed_.load() && !watchdog_done.load()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    write_marker();
                    // Ends the whole process without unwinding, since the main thread may be
                    // blocked in a read. The folder stays, and the marker written just before lets
                    // a later start remove it.
                    std::_Exit(kExitWatchdog);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        auto result = install_update();
        // Must be set before the join. Otherwise a failure before the confirmation would sit until
        // the deadline and leave with the watchdog's exit code.
        watchdog_done.store(true);
        watchdog.join();
        // Only a confirmed failure is shown. By then the app no longer listens to the helper, so
        // this window is how the user learns of it.
        if (!result && confirmed_.load())
            install::show_warning("Orvens Kelvara – Update",
                                  "Das Update konnte nicht abgeschlossen werden.\n\n" + result.error().text() +
                                      "\n\nBitte starte Orvens Kelvara erneut und prüfe das Update noch einmal.");
        // Written before the removal, which deletes the marker last. If the helper copy cannot be
        // deleted, the marker stays and names this process, so the cleanup waits until it has
        // ended.
        write_marker();
        remove_handoff_folder(folder_);
        return result ? kExitInstalled : kExitFailed;
    }

private:
    // Everything up to the ready message happens while the app still runs, so a failed check costs
    // the user nothing. After the confirmation the checks that may have changed in the meantime
    // are repeated.
    UpdateResult<void> install_update() {
        // The handoff message, and the app it names.
        const int wait_ms = static_cast<int>(config_.helper_watchdog.count()) + 1000;
        // The read waits a second longer than the watchdog, so a silent app ends in the watchdog's
        // exit and not in a read timeout.
        const auto bytes = install::read_exactly(0, kHandoffMessageSize, wait_ms);
        const auto message = decode_handoff_message(bytes);
        // The message must name another process; the helper cannot wait for its own end.
        if (!message || static_cast<pid_t>(message->pid) == ::getpid()) return update_fail(UpdateFailure::InvalidHandoff);
        const auto app_pid = static_cast<pid_t>(message->pid);
        // The process is opened before its start time is compared. If the pid had already passed
        // to another process, the start time would differ and the handoff stops.
        Fd app = install::open_process(app_pid);
        const auto app_image = install::process_image(app_pid);
        if (!app.valid() || install::process_start_time(app_pid) != message->start_time ||
            !install::process_running(app_pid) || !app_image || !is_named(*app_image, kAppExecutable))
            return update_fail(UpdateFailure::InvalidHandoff);
        // The target folder is taken from the running app's image, not from the message.
        const auto installation = canonical_path(app_image->parent_path());
        if (!installation) return update_fail(UpdateFailure::InvalidHandoff);

        // This copy must be the app's own program, byte for byte.
        auto own = install::open_regular(folder_ / kHelperExecutable);
        auto app_file = install::open_regular(*app_image);
        if (!own || !app_file) return update_fail(UpdateFailure::InvalidHandoff);
        const auto own_size = install::file_size(own->get());
        // Equal sizes are required first, so one length serves for both hashes.
        if (!own_size || install::file_size(app_file->get()) != own_size) return update_fail(UpdateFailure::InvalidHandoff);
        auto own_digest = install::hash_file(own->get(), *own_size);
        auto app_digest = install::hash_file(app_file->get(), *own_size);
        if (!own_digest || !app_digest || *own_digest != *app_digest) return update_fail(UpdateFailure::InvalidHandoff);

        auto envelope = install::read_small_file(folder_ / kEnvelopeFile, kMaxEnvelopeBytes + 1);
        if (!envelope) return std::unexpected(envelope.error());
        auto verified = verify_for_install(*envelope, config_);
        if (!verified) return std::unexpected(verified.error());
        if (auto kept = apply_rollback_rule(config_, *verified); !kept) return kept;

        auto setup = install::open_regular(folder_ / kInstallerFile);
        if (!setup) return std::unexpected(setup.error());
        auto digest = install::hash_file(setup->get(), verified->manifest.size);
        if (!digest || *digest != verified->manifest.sha256) return update_fail(UpdateFailure::InvalidHandoff);
        // Closed here, so this descriptor is no longer open when the installer is started.
        setup->reset();

        // Sent only after all checks have passed, so the app is not asked to exit for an update
        // that was already refused.
        std::array<std::uint8_t, kReadyMessageSize> ready{};
        std::copy(kReadyMagic.begin(), kReadyMagic.end(), ready.begin());
        std::copy(message->token.begin(), message->token.end(), ready.begin() + 8);
        if (!install::write_fully(1, ready)) return update_fail(UpdateFailure::InvalidHandoff);

        // An app that closes the pipe without 'C' gives no byte and ends the run. After 'C' the
        // next read must bring nothing, which is what confirm() causes by closing its end.
        const auto confirmation = install::read_exactly(0, 1, wait_ms);
        if (confirmation.size() != 1 || confirmation[0] != 'C' || !install::read_exactly(0, 1, wait_ms).empty())
            return update_fail(UpdateFailure::InvalidHandoff);
        // Releases the watchdog and makes later failures visible to the user.
        confirmed_.store(true);

        // The descriptor opened earlier becomes readable when the app ends. A timeout returns 0
        // and an error -1, and both count as still running.
        pollfd ended{app.get(), POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(config_.app_exit_timeout.count())) != 1)
            return update_fail(UpdateFailure::AppStillRunning);

        // The same metadata once more, now: its time window and the rollback rule must still hold.
        auto again = verify_for_install(*envelope, config_);
        if (!again) return std::unexpected(again.error());
        if (auto kept = apply_rollback_rule(config_, *again); !kept) return kept;
        // The path is about to become part of the installer's argument, so it must pass the same
        // rules as the staging folder.
        if (!check_safe_directory(installation->string())) return update_fail(UpdateFailure::InvalidHandoff);

        if (auto free = installation_free(*installation); !free) return free;
        const fs::path installer = folder_ / kInstallerFile;
        // The target folder is passed with "/D=", and the handoff folder is given as the last
        // argument.
        const auto status = install::run_and_wait(
            installer, std::vector<std::string>{installer.string(), "/D=" + installation->string()}, folder_);
        // Exit codes 0 and 1 are both accepted; any other code, or no status at all, is a failure.
        if (!status || (*status != 0 && *status != 1)) return update_fail(UpdateFailure::InstallerFailed);
        return {};
    }

    // Neither program of the installation may run, and both must be writable.
    static UpdateResult<void> installation_free(const fs::path& installation) {
        const fs::path app = installation / kAppExecutable, mcp = installation / kMcpExecutable;
        for (const fs::path& file : {app, mcp}) {
            struct stat info {};
            if (::lstat(file.c_str(), &info) != 0) {
                // The second program may be absent from an installation, the app itself may not.
                if (errno == ENOENT && file == mcp) continue;
                return update_fail(UpdateFailure::InstallationBusy);
            }
            // Because lstat does not follow links, a symbolic link in place of a program is
            // refused here.
            if (!S_ISREG(info.st_mode)) return update_fail(UpdateFailure::InvalidHandoff);
            if (::access(file.c_str(), W_OK) != 0) return update_fail(UpdateFailure::InstallationBusy);
        }
        // The folder must be writable as well as the files, since replacing a file changes its
        // directory. Running programs are looked for last, right before the installer starts.
        if (::access(installation.c_str(), W_OK) != 0 || install::any_process_runs({app, mcp}))
            return update_fail(UpdateFailure::InstallationBusy);
        return {};
    }

    void write_marker() {
        // The watchdog and the main thread can both arrive here; the exchange lets only the first
        // one write.
        if (marker_written_.exchange(true)) return;
        const auto marker = encode_marker(install::own_identity());
        const fs::path path = folder_ / kCompletedFile;
        ::unlink(path.c_str());
        (void)install::write_new_file(path, marker);
    }

    // Held by reference, so the caller's configuration must outlive run().
    const UpdateConfig& config_;
    fs::path folder_;
    // Set by the main thread and read by the watchdog, hence atomic.
    std::atomic<bool> confirmed_{false};
    std::atomic<bool> marker_written_{false};
};

// Ignoring SIGPIPE turns a write to an app that has gone into an ordinary error, so the helper can
// still clean up.
int run_helper(const UpdateConfig& config) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto own = canonical_path("/proc/self/exe");
    if (!own || !is_named(*own, kHelperExecutable)) return kExitFailed;
    const fs::path folder = own->parent_path();
    const auto staging = staging_folder(config);
    // The executable must lie in a handoff folder directly below this configuration's staging
    // folder. Started from anywhere else, the helper exits before it reads any input or touches a
    // file.
    if (!is_handoff_folder_name(folder.filename().string()) || !staging || canonical_path(folder.parent_path()) != *staging)
        return kExitFailed;
    // Both descriptors stay open until run() has returned.
    auto folder_fd = install::open_directory(folder);
    auto own_fd = install::open_regular(*own);
    if (!folder_fd || !own_fd) return kExitFailed;
    return Helper(config, folder).run();
}

}  // namespace

// Removes only folders whose marker can be read and whose helper has ended. A folder without a
// valid marker may belong to a helper that is still working, so it is left in place.
void clean_up_finished_handoffs(const UpdateConfig& config) {
    const auto staging = staging_folder(config);
    if (!staging) return;
    std::error_code ec;
    // With the error code, a staging folder that does not exist simply gives no entries.
    for (const auto& entry : fs::directory_iterator(*staging, ec)) {
        const std::string name = entry.path().filename().string();
        if (!is_handoff_folder_name(name)) continue;
        auto folder = install::open_directory(entry.path());
        if (!folder) continue;
        auto marker_text = install::read_small_file(entry.path() / kCompletedFile, kMarkerSize + 1);
        if (!marker_text) continue;
        const auto marker = decode_marker(bytes_of(*marker_text));
        if (!marker) continue;
        // Both parts must match: if the pid now belongs to another process, its start time differs
        // and the helper counts as ended.
        const bool still_running = install::process_start_time(marker->pid) == marker->start_time &&
                                   install::process_running(marker->pid);
        if (!still_running) remove_handoff_folder(entry.path());
    }
}

// Returns nullopt for a normal start, after the cleanup, and an exit code when the process was
// started as the helper. The caller should end with that code.
std::optional<int> run_update_mode(const std::vector<std::string>& args, const UpdateConfig& config) {
    const bool asked = std::find(args.begin(), args.end(), kInstallUpdateSwitch) != args.end();
    if (!asked) {
        clean_up_finished_handoffs(config);
        return std::nullopt;
    }
    // The switch must stand alone; with any further argument nothing is run.
    if (args.size() != 1) return kExitBadArguments;
    return run_helper(config);
}

}  // namespace kelvara
