/*
 * Turns a set-up link into a matrix of dark and light modules and paints it with ImGui rectangles.
 * Drawing encodes the link afresh on every call, works out how many physical pixels a module may
 * take, and shows a message instead when either step fails. The temporary byte copy of the link is
 * wiped once it has been encoded.
 */
#include "app/widgets/qr_code.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <imgui.h>
#include <qrcodegen.hpp>

#include "app/widgets/theme.hpp"
#include "app/widgets/widgets.hpp"
#include "vault/mfa_setup.hpp"

namespace kelvara {

Result<QrMatrix> encode_setup_qr(std::string_view link) {
    if (auto ok = check_setup_link(link); !ok) return fail(ok.error());
    // The encoder wants a byte vector, so this is a second copy of the link; both the normal and
    // the failing path below must wipe it.
    std::vector<std::uint8_t> bytes(link.begin(), link.end());
    QrMatrix matrix;
    try {
        std::vector<qrcodegen::QrSegment> segments{qrcodegen::QrSegment::makeBytes(bytes)};
        // The -1 leaves the choice of mask pattern to the library. A link too long for version 20
        // throws and ends in the catch below.
        const qrcodegen::QrCode code =
            qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 20, -1, true);
        matrix.size = code.getSize();
        matrix.dark.resize(static_cast<std::size_t>(matrix.size * matrix.size));
        for (int y = 0; y < matrix.size; ++y)
            for (int x = 0; x < matrix.size; ++x)
                matrix.dark.data()[static_cast<std::size_t>(y * matrix.size + x)] = code.getModule(x, y) ? 1 : 0;
    } catch (const std::exception&) {
        wipe(bytes.data(), bytes.size());
        return fail("QR-Code konnte nicht erzeugt werden.");
    }
    wipe(bytes.data(), bytes.size());
    return matrix;
}

// Example: size 41, scale 1 and 300 points of width give 280 / 49, so 5 pixels; at scale 2 it is
// 560 / 49, so 11. Too little room gives 0.
int qr_module_pixels(int size, float pixels_per_point, float width_points) {
    const float p = std::max(0.5f, pixels_per_point);
    const float w = std::min(280.0f, width_points);
    const double physical = std::floor(static_cast<double>(p) * w);
    return static_cast<int>(std::floor(physical / (size + 2 * kQrQuietZone)));
}

void draw_setup_qr(std::string_view link) {
    auto matrix = encode_setup_qr(link);
    if (!matrix) {
        ui_text_wrapped(matrix.error(), colors::kErrorText);
        return;
    }
    // Same lower limit as in qr_module_pixels, which also keeps the divisions by `p` below away
    // from zero.
    const float p = std::max(0.5f, ImGui::GetIO().DisplayFramebufferScale.x);
    const int module = qr_module_pixels(matrix->size, p, ImGui::GetContentRegionAvail().x);
    if (module < 2) {
        ui_text_wrapped("Für den QR-Code ist mehr Platz nötig. Bitte das Fenster vergrößern.", colors::kErrorText);
        return;
    }
    const int n = matrix->size + 2 * kQrQuietZone;
    // Back from physical pixels to points: 49 modules of 5 pixels at scale 2 take 122.5 points.
    const float side = static_cast<float>(n * module) / p;
    ImVec2 corner = ImGui::GetCursorScreenPos();
    // The corner on whole physical pixels, so every module covers the same pixels.
    corner = {std::ceil(corner.x * p) / p, std::ceil(corner.y * p) / p};
    ImDrawList* list = ImGui::GetWindowDrawList();
    // White covers the quiet zone as well, so the loop has to paint just the dark modules.
    list->AddRectFilled(corner, {corner.x + side, corner.y + side}, IM_COL32_WHITE);
    const float step = static_cast<float>(module) / p;
    for (int y = 0; y < matrix->size; ++y)
        for (int x = 0; x < matrix->size; ++x)
            if (matrix->at(x, y)) {
                const ImVec2 a{corner.x + static_cast<float>(x + kQrQuietZone) * step,
                               corner.y + static_cast<float>(y + kQrQuietZone) * step};
                list->AddRectFilled(a, {a.x + step, a.y + step}, IM_COL32_BLACK);
            }
    // Draw list shapes do not move the cursor, so this reserves the space; the extra point makes
    // up for rounding the corner upwards.
    ImGui::Dummy({side + 1, side + 1});
}

}  // namespace kelvara
