#pragma once
// Password fields on Dear ImGui. The toolkit edits the SecretText's own buffer; its private
// copies of the text (edit state, undo stack, queued characters) are wiped when the field
// loses focus and on lock, and every block it frees is wiped first.
#include <cstddef>

#include "secrets/secret_edit.hpp"

namespace kelvara {

struct SecretFieldOptions {
    const char* hint = "";
    bool masked = true;
    float width = -1.0f;           // -1: the full available width
    std::size_t max_chars = 0;     // 0: no limit
    bool enter_returns_true = false;
    int rows = 0;                  // > 0: a multi-line field of that many rows (no hint)
};

// Installs the wiping allocator; call before the ImGui context is created.
void install_wiping_allocator();

// Returns true when Enter was pressed in the field (with enter_returns_true), otherwise whether
// the text changed.
bool secret_field(const char* label, SecretText& text, const SecretFieldOptions& options = {});

// Wipes ImGui's copies of a secret field's text when no secret field is active any more. Called
// once per frame after all screens drew.
void wipe_inactive_secret_field_state();
// Wipes them unconditionally and drops the keyboard focus of the field (on lock). Does nothing
// without an ImGui context.
void wipe_secret_field_state();

}  // namespace kelvara
