#pragma once
// Handing a verified installer to the update helper: a byte-for-byte copy of this program,
// started from a private folder with "--install-update", that checks everything again, waits
// for the program to end and runs the installer. Also the start-up clean-up of finished handoffs.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/install_os.hpp"
#include "updates/update_client.hpp"

namespace kelvara {

inline constexpr const char* kInstallUpdateSwitch = "--install-update";
inline constexpr const char* kAppExecutable = "kelvara";
inline constexpr const char* kMcpExecutable = "kelvara-mcp";
inline constexpr const char* kHelperExecutable = "orvens-update-helper";
inline constexpr const char* kInstallerFile = "setup";
inline constexpr const char* kEnvelopeFile = "update.json";
inline constexpr const char* kCompletedFile = "completed";

inline constexpr std::size_t kHandoffMessageSize = 52;
inline constexpr std::size_t kReadyMessageSize = 40;
inline constexpr std::size_t kMarkerSize = 20;
inline constexpr std::array<std::uint8_t, 8> kHandoffMagic = {'O', 'V', 'U', 'P', 'D', '0', '1', 0};
inline constexpr std::array<std::uint8_t, 8> kReadyMagic = {'O', 'V', 'R', 'E', 'A', 'D', 'Y', 0};

inline constexpr int kExitInstalled = 0;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitFailed = 3;
inline constexpr int kExitWatchdog = 124;

using HandoffToken = std::array<std::uint8_t, 32>;

struct HandoffMessage {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    HandoffToken token{};
};
std::array<std::uint8_t, kHandoffMessageSize> encode_handoff_message(const HandoffMessage& message);
std::optional<HandoffMessage> decode_handoff_message(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kMarkerSize> encode_marker(const install::ProcessIdentity& helper);
std::optional<install::ProcessIdentity> decode_marker(std::span<const std::uint8_t> bytes);

// An absolute folder path that a Windows installation could also use: "/" first, at most 240
// UTF-16 units, and no component that is empty, "." or "..", ends in a blank or dot, holds a
// control or reserved character, or is a device name such as AUX or COM1.
UpdateResult<std::filesystem::path> check_safe_directory(std::string_view path);
bool is_handoff_folder_name(std::string_view name);
// "update-staging" beside the update state, its parent made canonical and checked.
UpdateResult<std::filesystem::path> staging_folder(const UpdateConfig& config);

// The running helper after it reported ready, with the writable end of its standard input.
class ReadyHelper {
public:
    ReadyHelper(pid_t pid, install::Fd input) : pid_(pid), input_(std::move(input)) {}
    ReadyHelper(ReadyHelper&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)), confirmed_(other.confirmed_) {}
    ReadyHelper& operator=(ReadyHelper&&) = delete;
    ~ReadyHelper();
    pid_t pid() const { return pid_; }
    // Sends "C" and closes the stream: from here the helper installs once this program ends.
    UpdateResult<void> confirm();

private:
    pid_t pid_ = -1;
    install::Fd input_;
    bool confirmed_ = false;
};

// Test seam: called after the handoff folder is filled and before the helper starts.
using HandoffHook = std::function<void(const std::filesystem::path& handoff_folder)>;

// Verifies the download once more, fills a new handoff folder, starts the helper and waits
// for its ready message. Runs on the thread "update-handoff".
UpdateResult<ReadyHelper> prepare_handoff(const std::filesystem::path& installer, const VerifiedUpdate& update,
                                          const UpdateConfig& config, const HandoffHook& hook = {});

// Program entry: nothing when the program goes on normally (after the start-up clean-up),
// else the exit status of the helper mode.
std::optional<int> run_update_mode(const std::vector<std::string>& args, const UpdateConfig& config);

// Removes handoff folders whose helper has ended.
void clean_up_finished_handoffs(const UpdateConfig& config);

}  // namespace kelvara
