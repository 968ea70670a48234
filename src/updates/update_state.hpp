#pragma once
// The persisted update state: automatic checks on or off, the last attempt, and the highest
// release revision ever accepted, which no later metadata may go below.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_error.hpp"

namespace kelvara {

inline constexpr const char* kUpdateStateFile = "update-state.json";
inline constexpr std::size_t kMaxStateFileBytes = 65'536;

struct UpdateState {
    bool automatic = false;
    std::optional<std::int64_t> last_attempt;
    std::uint64_t highest_revision = 0;
    std::optional<std::string> accepted_payload_sha256;
    bool operator==(const UpdateState&) const = default;
};

// `folder` is the local state folder; none means there is no safe place (NoSafeLocation).
// Both hold the lock file beside the state file for the whole read or write.
UpdateResult<UpdateState> load_update_state(const std::optional<std::filesystem::path>& folder);
UpdateResult<void> save_update_state(const std::optional<std::filesystem::path>& folder, const UpdateState& state);
// Reads, changes and writes back under one hold of the lock; nothing is written when
// `change` fails or changes nothing.
UpdateResult<UpdateState> update_state_locked(const std::optional<std::filesystem::path>& folder,
                                              const std::function<UpdateResult<UpdateState>(const UpdateState&)>& change);

// The state file's text; anything but the four known fields, well typed, is StateCorrupt.
UpdateResult<UpdateState> parse_update_state(std::string_view text);
std::string serialize_update_state(const UpdateState& state);

// The rollback rule: a lower revision is refused, an equal one only with the same payload, a
// higher one becomes the new highest.
UpdateResult<UpdateState> accept_revision(const UpdateState& state, std::uint64_t revision,
                                          const std::string& payload_sha256);

}  // namespace kelvara
