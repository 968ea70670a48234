#pragma once
// The authenticator set-up link as a QR code on screen: byte mode, the smallest version 1–20
// at level M with the level raised as far as that version allows, drawn with whole physical
// pixels per module and a quiet zone of four modules.
#include <string_view>

#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara {

inline constexpr int kQrQuietZone = 4;

struct QrMatrix {
    int size = 0;        // modules per side, without the quiet zone
    WipedBuffer dark;    // size × size bytes, row by row: 1 = dark
    bool at(int x, int y) const { return dark.data()[static_cast<std::size_t>(y * size + x)] != 0; }
};

Result<QrMatrix> encode_setup_qr(std::string_view link);

// Physical pixels per module: floor(floor(p × w) / (size + 8)), with p at least 0.5 and w at
// most 280 points.
int qr_module_pixels(int size, float pixels_per_point, float width_points);

// Draws the code for `link` at the cursor, or the message in #FF8080 when it cannot be built or
// has too little room.
void draw_setup_qr(std::string_view link);

}  // namespace kelvara
