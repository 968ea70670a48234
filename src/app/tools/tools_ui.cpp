/*
 * Draws the password generator and the local password check. The generator's widgets edit the
 * options in app.generator directly, and its result is drawn below them; changing an option does
 * not by itself produce a new password. The check screen starts a run and lists its findings,
 * which name entries by id. Those ids are looked up in the vault while drawing, so an entry that
 * has since gone is left out.
 */
#include "app/tools/tools_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/session/session_controller.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_label.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "passwords/password_check.hpp"

namespace kelvara {
namespace {

bool mode_label(const char* label, bool selected) {
    // The width is that of the label, because a Selectable given width 0 would fill the row and
    // leave no place for the second mode beside it.
    const bool clicked = ImGui::Selectable(label, selected, 0, {ImGui::CalcTextSize(label).x, 0});
    record_last_item(ItemKind::Button, label);
    return clicked;
}

void slider(const char* label, std::size_t& value, int min, int max) {
    // ImGui's slider works on an int, so the value goes through a copy and is written back only
    // after a change.
    int v = static_cast<int>(value);
    // Room for the label on the right of the slider.
    ImGui::SetNextItemWidth(std::min(360.0f, ImGui::GetContentRegionAvail().x - 90.0f));
    // Ctrl+click lets the user type a number outside the slider's range, hence the clamp: 500
    // typed for a maximum of 128 gives 128. A negative number would otherwise turn into a huge
    // size_t.
    if (ImGui::SliderInt(label, &v, min, max)) value = static_cast<std::size_t>(std::clamp(v, min, max));
    record_last_item(ItemKind::Field, label);
}

// An entry title that opens the entry: accent colour, underlined while hovered.
bool entry_link(std::string_view title) {
    // A string_view need not end in a null character, which c_str() below supplies.
    const std::string label(title);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(colors::kAccentText));
    ImGui::TextUnformatted(label.c_str());
    ImGui::PopStyleColor();
    // Asks about the item drawn last, so it must directly follow the text.
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine({min.x, max.y}, max, rgb(colors::kAccentText));
    }
    record_last_item(ItemKind::Button, label);
    // Reacts when the button is pressed down, not when it is released.
    return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

// Characters and passphrases have separate options, so switching the mode keeps the settings of
// the other one. The mode is changed before it is read below, so a click shows the new options in
// the same frame.
void draw_options(GeneratorState& generator) {
    caption_label("OPTIONEN");
    if (mode_label("Zeichen", !generator.word_mode)) generator.word_mode = false;
    ImGui::SameLine();
    if (mode_label("Passphrase", generator.word_mode)) generator.word_mode = true;
    space(8);
    if (generator.word_mode) {
        auto& options = generator.passphrase;
        slider("Wörter", options.word_count, 3, 12);
        ui_text("Trennzeichen", colors::kSecondaryText);
        ImGui::SameLine();
        ui_input_text("##separator", options.separator, "", 60);
        ui_checkbox("Wörter großschreiben", &options.capitalize);
        ui_checkbox("Zahl anhängen", &options.append_number);
    } else {
        auto& options = generator.password;
        slider("Länge", options.length, 6, 128);
        ui_checkbox("Kleinbuchstaben (a–z)", &options.lowercase);
        ui_checkbox("Großbuchstaben (A–Z)", &options.uppercase);
        ui_checkbox("Ziffern (0–9)", &options.digits);
        ui_checkbox("Sonderzeichen", &options.symbols);
        ui_checkbox("Verwechselbare Zeichen meiden (O/0, l/1 …)", &options.avoid_ambiguous);
    }
    if (ActionButton(kIconGenerator, "Erzeugen", true)) generator.generate();
}

void draw_result(SessionController& app) {
    GeneratorState& generator = app.generator;
    space(12);
    separator();
    ui_text("Ergebnis", colors::kSecondaryText);
    draw_revealed_secret(generator.result.view(), colors::kMainText);
    // Without a result there is nothing to rate or copy, so only the heading and the secret's
    // label are drawn.
    if (generator.result.empty()) return;
    const QuickStrength strength = quick_strength(generator.result.view());
    const std::string bar_text = "Schnellprüfung: " + std::string(strength.label);
    // The fraction is held between 0 and 1, the range of the bar: 0.4 fills 40 percent of it.
    ImGui::ProgressBar(std::clamp(strength.fraction, 0.0f, 1.0f), {ImGui::CalcItemWidth(), 0}, bar_text.c_str());
    record_last_item(ItemKind::Text, bar_text);
    if (ActionButton(kIconCopy, "Kopieren", false)) app.copy_secret_with_status(generator.result.view());
}

}  // namespace

void draw_generator_screen(SessionController& app) {
    // Begin and End of the child are called regardless of its visibility, as ImGui requires; the
    // card must be closed before the child.
    ImGui::BeginChild("generator-content");
    begin_card(ImGui::GetContentRegionAvail().x);
    draw_options(app.generator);
    draw_result(app);
    end_card();
    ImGui::EndChild();
}

void draw_security_check_screen(SessionController& app) {
    begin_card(ImGui::GetContentRegionAvail().x);
    caption_label("LOKALE PASSWORTPRÜFUNG");
    ui_text_wrapped("Findet leicht zu erratende und mehrfach verwendete Passwörter. Die Prüfung läuft lokal.");
    space(8);
    // Read before the button is drawn, so the notice for a run started by this click appears from
    // the next frame on.
    const bool running = app.security_check.running();
    if (ActionButton(kIconCipher, "Jetzt prüfen", true, !running)) app.start_security_check();
    if (running) ui_text("Passwörter werden geprüft …", colors::kSecondaryText);
    const auto& findings = app.security_check.findings();
    // Findings that are not there differ from an empty list: the first shows nothing, the second
    // reports that no weak or reused passwords were found.
    if (app.vault && findings) {
        separator();
        if (findings->empty()) {
            ui_text("Keine schwachen oder wiederverwendeten Passwörter gefunden.", colors::kSecondaryText);
        } else {
            ui_text(std::to_string(findings->size()) + " Einträge sollten geprüft werden", colors::kMainText,
                    FontRole::Lead);
            // The list has its own scrolling area, so the heading and the button above stay in
            // place.
            ImGui::BeginChild("security-findings", {0, 0});
            for (const auto& finding : *findings) {
                auto index = find_entry(app.vault->data, finding.entry_id);
                // The entry was removed after the check found it, so there is nothing left to
                // open.
                if (!index) continue;
                const Entry& entry = app.vault->data.entries[*index];
                ImGui::PushID(entry.id.c_str());
                if (entry_link(entry.title)) app.show_entry(entry.id);
                ImGui::SameLine();
                ui_text(finding_label(finding), colors::kSecondaryText);
                ImGui::PopID();
            }
            ImGui::EndChild();
        }
    }
    end_card();
}

}  // namespace kelvara
