#include "app/shell/window_art.hpp"

#include <algorithm>
#include <cmath>

namespace kelvara {
namespace {

// Signed distances in grid units; `pixel` converts to pixels for one pixel of anti-aliasing.
float rounded_rect_distance(float x, float y, float x0, float y0, float x1, float y1, float radius) {
    const float qx = std::abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - radius);
    const float qy = std::abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - radius);
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - radius;
}

float coverage(float distance, float pixel) { return std::clamp(0.5f - distance * pixel, 0.0f, 1.0f); }

// A lock on a rounded navy square, the program's mark: coverage of the square and of the lock
// at one point of the 24-unit grid, `pixel` pixels to a unit.
struct MarkSample {
    float square;
    float lock;
    bool upper;  // the lock's light upper part, else its orange lower part
};

MarkSample sample_mark(float x, float y, float pixel) {
    // Shackle: the upper half of a ring, carried down into the body.
    const float ring = std::abs(std::hypot(x - 12, y - 10.5f) - 4.6f) - 0.95f;
    const float legs = std::min(rounded_rect_distance(x, y, 6.45f, 10.5f, 8.35f, 13.0f, 0.0f),
                                rounded_rect_distance(x, y, 15.65f, 10.5f, 17.55f, 13.0f, 0.0f));
    const float shackle = y <= 10.5f ? coverage(ring, pixel) : coverage(legs, pixel);
    const float body = coverage(rounded_rect_distance(x, y, 5.5f, 11.5f, 18.5f, 20.5f, 2.2f), pixel);
    const float hole = coverage(rounded_rect_distance(x, y, 11.1f, 14.0f, 12.9f, 17.8f, 0.9f), pixel);
    return {coverage(rounded_rect_distance(x, y, 0.5f, 0.5f, 23.5f, 23.5f, 5.5f), pixel),
            std::max(shackle, body * (1.0f - hole)), y < 15.0f};
}

// Calls `pixel(px, py, sample)` for every pixel of a mark `size` pixels wide.
template <typename PixelFn>
void for_each_mark_pixel(int size, PixelFn pixel) {
    const float s = static_cast<float>(size) / 24.0f;
    for (int py = 0; py < size; ++py)
        for (int px = 0; px < size; ++px)
            pixel(px, py, sample_mark((static_cast<float>(px) + 0.5f) / s, (static_cast<float>(py) + 0.5f) / s, s));
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::lround(value * 255)); }

}  // namespace

std::vector<std::uint8_t> window_icon_pixels() {
    constexpr int size = kWindowIconSize;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for_each_mark_pixel(size, [&](int px, int py, const MarkSample& sample) {
        const std::uint32_t ink = kHeaderLogoColors[sample.upper ? 1 : 2];
        std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
        for (int c = 0; c < 3; ++c) {
            const float square = static_cast<float>((kHeaderLogoColors[0] >> (16 - 8 * c)) & 0xFF) / 255.0f;
            const float lock = static_cast<float>((ink >> (16 - 8 * c)) & 0xFF) / 255.0f;
            out[c] = to_byte(square + (lock - square) * sample.lock);
        }
        out[3] = to_byte(std::max(sample.square, sample.lock));
    });
    return rgba;
}

std::vector<std::uint8_t> header_logo_masks() {
    constexpr int size = kHeaderLogoSize, width = kHeaderLogoTextureSize;
    std::vector<std::uint8_t> masks(static_cast<std::size_t>(width) * width);
    const auto put = [&](int layer, int px, int py, float value) {
        const int x = px + (layer % 2) * size, y = py + (layer / 2) * size;
        masks[static_cast<std::size_t>(y) * width + x] = to_byte(value);
    };
    const float s = static_cast<float>(size) / 24.0f;
    for_each_mark_pixel(size, [&](int px, int py, const MarkSample& sample) {
        // The upper part reaches a unit under the lower one where the lock is solid: a scaled
        // logo blends the two colours at their border instead of letting the square show through.
        const bool under_lower = (static_cast<float>(py) + 0.5f) / s < 16.0f && sample.lock >= 1.0f;
        put(0, px, py, sample.square);
        put(1, px, py, sample.upper ? sample.lock : (under_lower ? 1.0f : 0.0f));
        put(2, px, py, sample.upper ? 0.0f : sample.lock);
    });
    return masks;
}

}  // namespace kelvara
