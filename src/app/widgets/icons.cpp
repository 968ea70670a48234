/*
 * Paints small line icons into an ImGui draw list. Each icon is written as strokes on a 24-unit
 * grid, and a pen made for the single call turns grid coordinates, radii and roundings into
 * pixels. The icon number selects the strokes in one switch. Nothing is kept between calls, so the
 * same icon can be drawn at different sizes and colours in one frame.
 */
#include "app/widgets/icons.hpp"

#include <cmath>
#include <algorithm>
#include <initializer_list>

namespace kelvara {
namespace {

// Maps the 24-unit grid into the target box.
struct Pen {
    // Borrowed for the length of one draw_icon call.
    ImDrawList* list;
    ImVec2 origin;
    // Pixels per grid unit: a box of 48 pixels gives 2.
    float scale;
    ImU32 color;
    // Already in pixels, so the drawing methods pass it on without scaling it.
    float thickness;

    // Grid to screen, with y growing downwards: for a box at (100, 50) with scale 2, the point
    // (12, 12) lands on (124, 74).
    ImVec2 p(float x, float y) const { return {origin.x + x * scale, origin.y + y * scale}; }
    void line(float x1, float y1, float x2, float y2) const { list->AddLine(p(x1, y1), p(x2, y2), color, thickness); }
    // Takes grid points and maps them itself; passing points that went through p() would scale
    // them twice.
    void poly(std::initializer_list<ImVec2> points, bool closed = false) const {
        ImVec2 mapped[16];
        int n = 0;
        for (const auto& point : points) {
            // Points after the sixteenth are dropped. The longest outline here has eight, so a
            // more detailed icon needs a larger array.
            if (n == 16) break;
            mapped[n++] = p(point.x, point.y);
        }
        // The closed flag joins the last point to the first, so outlines do not repeat their
        // starting point.
        list->AddPolyline(mapped, n, color, closed ? ImDrawFlags_Closed : ImDrawFlags_None, thickness);
    }
    void rect(float x1, float y1, float x2, float y2, float rounding = 2) const {
        list->AddRect(p(x1, y1), p(x2, y2), color, rounding * scale, ImDrawFlags_None, thickness);
    }
    // A segment count of 0 lets ImGui choose one that suits the radius.
    void circle(float x, float y, float r) const { list->AddCircle(p(x, y), r * scale, color, 0, thickness); }
    void dot(float x, float y, float r) const { list->AddCircleFilled(p(x, y), r * scale, color); }
    // Angles are in radians and run clockwise on screen, because y grows downwards: from kPi to 2
    // * kPi is the upper half of a circle.
    void arc(float x, float y, float r, float from, float to) const {
        list->PathArcTo(p(x, y), r * scale, from, to);
        // PathStroke also empties the list's path, so the next arc starts afresh.
        list->PathStroke(color, ImDrawFlags_None, thickness);
    }
};

constexpr float kPi = 3.14159265f;

// Eight corners clockwise from the top, mirrored about x = 12.
void shield(const Pen& pen) { pen.poly({{12, 2.5f}, {20, 5.5f}, {20, 11}, {16.5f, 18}, {12, 21.5f}, {7.5f, 18}, {4, 11}, {4, 5.5f}}, true); }

}  // namespace

void draw_icon(ImDrawList* list, int id, ImVec2 min, float size, ImU32 color) {
    const float scale = size / 24.0f;
    // The stroke grows with the icon but stays at least 1.2 pixels: size 24 gives 1.8, and below
    // size 16 the minimum applies.
    const Pen pen{list, min, scale, color, std::max(1.2f, 1.8f * scale)};
    switch (id) {
        case kIconVault:  // safe with dial
            pen.rect(3, 4, 21, 20, 3);
            pen.circle(12, 12, 4);
            pen.line(12, 8, 12, 9.5f);
            pen.line(6, 20, 6, 21.5f);
            pen.line(18, 20, 18, 21.5f);
            break;
        case kIconSecurityCheck:
            shield(pen);
            pen.poly({{8.5f, 12}, {11, 14.5f}, {15.5f, 9.5f}});
            break;
        case kIconGenerator:  // sparkle
            // Four tips 9 units from the centre alternate with inner corners 1.8 units off on both
            // axes, which pinches the sides into a star.
            pen.poly({{12, 3}, {13.8f, 10.2f}, {21, 12}, {13.8f, 13.8f}, {12, 21}, {10.2f, 13.8f}, {3, 12}, {10.2f, 10.2f}}, true);
            break;
        case kIconAssistant:  // speech bubble with dots
            pen.poly({{4, 5}, {20, 5}, {20, 16}, {11, 16}, {7, 20}, {7, 16}, {4, 16}}, true);
            pen.dot(8.5f, 10.5f, 1.1f);
            pen.dot(12, 10.5f, 1.1f);
            pen.dot(15.5f, 10.5f, 1.1f);
            break;
        case kIconSettings: {  // gear
            pen.circle(12, 12, 3);
            pen.circle(12, 12, 6.5f);
            // Eight teeth 45 degrees apart, running from the outer ring at radius 6.5 to 9.5. For
            // i = 2 the tooth goes from (12, 18.5) down to (12, 21.5).
            for (int i = 0; i < 8; ++i) {
                const float a = static_cast<float>(i) * kPi / 4.0f;
                pen.line(12 + 6.5f * std::cos(a), 12 + 6.5f * std::sin(a), 12 + 9.5f * std::cos(a),
                         12 + 9.5f * std::sin(a));
            }
            break;
        }
        case kIconLock:
            pen.rect(5, 10.5f, 19, 20.5f, 2.5f);
            // The shackle is centred on the body's top edge, so its ends meet the body at x = 7.5
            // and x = 16.5.
            pen.arc(12, 10.5f, 4.5f, kPi, 2 * kPi);
            pen.line(7.5f, 10.5f, 7.5f, 10);
            pen.line(16.5f, 10.5f, 16.5f, 10);
            pen.line(12, 14.5f, 12, 16.5f);
            break;
        case kIconKeyFile:  // key
            pen.circle(7.5f, 12, 3.8f);
            // The shaft starts at 11.3, which is the ring's centre 7.5 plus its radius 3.8.
            pen.line(11.3f, 12, 21, 12);
            pen.line(18, 12, 18, 15);
            pen.line(21, 12, 21, 14.5f);
            break;
        case kIconTerminal:
            pen.rect(3, 4.5f, 21, 19.5f, 2.5f);
            pen.poly({{7, 9.5f}, {10, 12}, {7, 14.5f}});
            pen.line(12, 15, 17, 15);
            break;
        case kIconCopy:
            pen.rect(8, 8, 20, 20, 2);
            // The sheet behind is left open where the front sheet covers it, since outlines hide
            // nothing beneath them.
            pen.poly({{16, 8}, {16, 4}, {4, 4}, {4, 16}, {8, 16}});
            break;
        case kIconFolder:
            pen.poly({{3, 6}, {9.5f, 6}, {11.5f, 8.5f}, {21, 8.5f}, {21, 19}, {3, 19}}, true);
            break;
        case kIconPlus:
            pen.line(12, 5, 12, 19);
            pen.line(5, 12, 19, 12);
            break;
        case kIconEye:
            pen.poly({{2.5f, 12}, {7, 7}, {12, 5.5f}, {17, 7}, {21.5f, 12}, {17, 17}, {12, 18.5f}, {7, 17}}, true);
            pen.circle(12, 12, 3);
            break;
        case kIconEyeOff:
            pen.poly({{2.5f, 12}, {7, 7}, {12, 5.5f}, {17, 7}, {21.5f, 12}, {17, 17}, {12, 18.5f}, {7, 17}}, true);
            // The outline is the same as for the open eye; the slash takes the place of the pupil.
            pen.line(4, 20, 20, 4);
            break;
        case kIconTrash:
            pen.line(4, 6.5f, 20, 6.5f);
            pen.poly({{9, 6.5f}, {9, 4}, {15, 4}, {15, 6.5f}});
            pen.poly({{6, 6.5f}, {7, 20}, {17, 20}, {18, 6.5f}});
            pen.line(10.5f, 10, 10.5f, 16.5f);
            pen.line(13.5f, 10, 13.5f, 16.5f);
            break;
        case kIconUser:
            pen.circle(12, 8, 4);
            // The arc's top is at y = 13.5, leaving a gap below the head, which ends at y = 12.
            pen.arc(12, 21, 7.5f, kPi, 2 * kPi);
            break;
        case kIconSearch:
            pen.circle(10, 10, 6.5f);
            pen.line(15, 15, 20.5f, 20.5f);
            break;
        case kIconClock:
            pen.circle(12, 12, 9);
            pen.poly({{12, 7}, {12, 12}, {15.5f, 14}});
            break;
        case kIconServer:
            pen.rect(4, 4, 20, 11, 2);
            pen.rect(4, 13, 20, 20, 2);
            pen.dot(7.5f, 7.5f, 1.1f);
            pen.dot(7.5f, 16.5f, 1.1f);
            break;
        case kIconEdit:  // pencil
            pen.poly({{15.5f, 4.5f}, {19.5f, 8.5f}, {9, 19}, {4.5f, 19.5f}, {5, 15}}, true);
            pen.line(13.5f, 6.5f, 17.5f, 10.5f);
            break;
        case kIconEnter:  // arrow into a door
            pen.poly({{13, 4}, {19.5f, 4}, {19.5f, 20}, {13, 20}});
            pen.line(4, 12, 15, 12);
            pen.poly({{11, 8}, {15, 12}, {11, 16}});
            break;
        case kIconCipher:  // chip
            pen.rect(6.5f, 6.5f, 17.5f, 17.5f, 2);
            pen.rect(9.5f, 9.5f, 14.5f, 14.5f, 1);
            // One pass adds a pin on each of the four sides, so three passes give twelve, each
            // touching the outer square at 6.5 or 17.5.
            for (float at : {9.5f, 12.0f, 14.5f}) {
                pen.line(at, 3.5f, at, 6.5f);
                pen.line(at, 17.5f, at, 20.5f);
                pen.line(3.5f, at, 6.5f, at);
                pen.line(17.5f, at, 20.5f, at);
            }
            break;
        // Unknown numbers, and the list end marker kIconEnd, draw nothing.
        default:
            break;
    }
}

}  // namespace kelvara
