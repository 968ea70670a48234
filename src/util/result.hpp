#pragma once
// Errors are values: a failed operation returns the German text the user sees.
#include <expected>
#include <string>

namespace kelvara {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kelvara
