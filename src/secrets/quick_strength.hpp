#pragma once
// The instant strength hint shown wherever a single password is judged.
#include <string_view>

namespace kelvara {

struct QuickStrength {
    std::string_view label;  // "schwach" or "nicht geprüft"
    float fraction;          // bar fill: 0.15 or 0.5
    bool operator==(const QuickStrength&) const = default;
};

QuickStrength quick_strength(std::string_view password);

}  // namespace kelvara
