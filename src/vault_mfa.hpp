#pragma once
// The vault's second factor: an authenticator code or a single-use recovery code after the
// master password. Its state lives inside the encrypted vault data.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara {

using RecoveryHash = std::array<std::uint8_t, 32>;

struct MfaState {
    std::uint8_t version = 1;
    ProtectedSecret secret;  // 32 Base32 characters
    std::optional<std::uint64_t> last_step;
    std::vector<RecoveryHash> recovery_hashes;
};

inline constexpr std::uint64_t kMaxMfaLastStep = 614891469123651720ull;

Status validate_mfa(const MfaState& state);

}  // namespace kelvara
