#include "app/shell/window_art.hpp"

#include <algorithm>
#include <cmath>

namespace kelvara {
namespace {

struct Color {
    float r, g, b;
};

// Signed distances in grid units; `pixel` converts to pixels for one pixel of anti-aliasing.
float rounded_rect_distance(float x, float y, float x0, float y0, float x1, float y1, float radius) {
    const float qx = std::abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - radius);
    const float qy = std::abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - radius);
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - radius;
}

float coverage(float distance, float pixel) { return std::clamp(0.5f - distance * pixel, 0.0f, 1.0f); }

// A lock on a rounded navy square: the program's mark, at any size.
std::vector<std::uint8_t> draw_mark(int size, bool with_background) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    const float s = static_cast<float>(size) / 24.0f;
    const Color navy{0x10 / 255.f, 0x1E / 255.f, 0x2F / 255.f};
    const Color orange{0xFF / 255.f, 0x94 / 255.f, 0x1F / 255.f};
    const Color light{0xFF / 255.f, 0xAD / 255.f, 0x69 / 255.f};
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            const float x = (static_cast<float>(px) + 0.5f) / s, y = (static_cast<float>(py) + 0.5f) / s;
            Color color = navy;
            float alpha = with_background ? coverage(rounded_rect_distance(x, y, 0.5f, 0.5f, 23.5f, 23.5f, 5.5f), s) : 0.0f;
            // Shackle: the upper half of a ring, carried down into the body.
            const float ring = std::abs(std::hypot(x - 12, y - 10.5f) - 4.6f) - 0.95f;
            const float legs = std::min(rounded_rect_distance(x, y, 6.45f, 10.5f, 8.35f, 13.0f, 0.0f),
                                        rounded_rect_distance(x, y, 15.65f, 10.5f, 17.55f, 13.0f, 0.0f));
            const float shackle = y <= 10.5f ? coverage(ring, s) : coverage(legs, s);
            const float body = coverage(rounded_rect_distance(x, y, 5.5f, 11.5f, 18.5f, 20.5f, 2.2f), s);
            const float hole = coverage(rounded_rect_distance(x, y, 11.1f, 14.0f, 12.9f, 17.8f, 0.9f), s);
            const float mark = std::max(shackle, body * (1.0f - hole));
            if (mark > 0) {
                const Color ink = y < 15.0f ? light : orange;
                color = {color.r + (ink.r - color.r) * mark, color.g + (ink.g - color.g) * mark,
                         color.b + (ink.b - color.b) * mark};
                alpha = std::max(alpha, mark);
            }
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            out[0] = static_cast<std::uint8_t>(std::lround(color.r * 255));
            out[1] = static_cast<std::uint8_t>(std::lround(color.g * 255));
            out[2] = static_cast<std::uint8_t>(std::lround(color.b * 255));
            out[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return rgba;
}

}  // namespace

std::vector<std::uint8_t> window_icon_pixels() { return draw_mark(kWindowIconSize, true); }
std::vector<std::uint8_t> header_logo_pixels() { return draw_mark(kHeaderLogoSize, true); }

void premultiply_alpha(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
    }
}

}  // namespace kelvara
