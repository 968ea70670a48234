/*
 * Lays out the unlock page as an introduction on the left and a form card on the right, drawn
 * afresh from the controller's state on each call. vault_exists() chooses between unlocking and
 * creating a vault, and a set app.pending replaces the password form with the second-factor form.
 * The widgets write directly into app.unlock, while Enter or the main button only sets a local
 * submit flag. Once the form is drawn, that flag hands control to the controller or to
 * confirm_second_factor. Errors and waiting times come back through the same state and show up in
 * later frames.
 */
#include "app/vault_screen/unlock_ui.hpp"

#include <algorithm>
#include <string>

#include <imgui_internal.h>

#include "app/shell/shell_ui.hpp"
#include "app/widgets/icons.hpp"
#include "app/settings/mfa_control.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/widgets.hpp"
#include "secrets/quick_strength.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr float kColumnGap = 44.0f;
// An upper limit: draw_unlock_page makes the card narrower when the window has less room.
constexpr float kCardWidth = 440.0f;

const char* const kUsageNotes =
    "Kelvara ist ein Werkzeug für den persönlichen Gebrauch. Du bist selbst für dein Master-Passwort, "
    "deine Schlüsseldatei und deine Backups verantwortlich; ohne sie lässt sich ein Tresor nicht "
    "wiederherstellen.\n\n"
    "Die Software wird ohne Gewähr bereitgestellt. Für Schäden durch Datenverlust, vergessene Passwörter, "
    "Schadsoftware auf dem Rechner oder fehlerhafte Bedienung wird keine Haftung übernommen, soweit das "
    "Gesetz dies zulässt.\n\n"
    "Prüfe nach wichtigen Änderungen, ob sich dein Backup öffnen lässt, und bewahre es getrennt vom "
    "Rechner auf.";

// The file name, shortened in the middle when it does not fit.
std::string fitted_name(const std::string& name, float width) {
    if (ImGui::CalcTextSize(name.c_str()).x <= width) return name;
    const std::size_t chars = utf8_length(name);
    // Drops characters from the middle until the text fits. Counting is in characters and
    // converted to byte offsets, so a multi-byte character is never cut apart. For the 16
    // characters of "schluessel.klkey", keep = 10 gives head 5 and tail 5, hence "schlu…klkey"; an
    // odd count gives the extra character to the tail, which preserves the extension longer. Below
    // five kept characters only the ellipsis is returned, whether it fits or not.
    for (std::size_t keep = chars; keep > 4; --keep) {
        const std::size_t head = keep / 2, tail = keep - head;
        std::string shortened = name.substr(0, utf8_offset(name, head)) + "…" +
                                name.substr(utf8_offset(name, chars - tail));
        if (ImGui::CalcTextSize(shortened.c_str()).x <= width) return shortened;
    }
    return "…";
}

void draw_introduction() {
    space(22);
    caption_label("DEIN DIGITALER SCHLÜSSELBUND");
    space(16);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {10, 2});
    ui_text("Deine Zugänge.", colors::kMainText, FontRole::Hero);
    ui_text("Dein Überblick.", colors::kAccentText, FontRole::Hero);
    ImGui::PopStyleVar();
    space(18);
    ui_text("Passwörter, API-Keys und SSH-Schlüssel.\nNach Projekten geordnet, direkt auf deinem Gerät.",
            colors::kSecondaryText, FontRole::Lead);
    space(26);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {10, 5});
    static constexpr struct {
        int icon;
        const char* text;
    } kFeatures[] = {{kIconCipher, "XChaCha20-Poly1305 · 256-Bit-Schlüssel"},
                     {kIconLock, "Argon2id · Schutz des Master-Passworts"},
                     {kIconKeyFile, "Optional: zusätzliche Schlüsseldatei"}};
    for (const auto& feature : kFeatures) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        draw_icon(ImGui::GetWindowDrawList(), feature.icon, at, 22.0f, rgb(colors::kAccentText));
        // Drawing into the draw list does not move the layout cursor. The dummy reserves the same
        // 22 by 22 pixels, so that SameLine puts the text beside the icon and not on top of it.
        ImGui::Dummy({22, 22});
        ImGui::SameLine(0, 10);
        // Moves the text down a little so that it sits level with the taller icon.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
        ui_text(feature.text, colors::kSecondaryText);
    }
    ImGui::PopStyleVar();
    space(10);
    ui_text_wrapped("Schützt die gespeicherten Daten. Ein starkes Master-Passwort und ein vertrauenswürdiger Rechner "
                    "bleiben entscheidend. Keine Software bietet absolute Sicherheit.");
    if (ui_collapsing("Sicherheit und Nutzung")) {
        ui_text_wrapped("Beim Entsperren werden Daten im Arbeitsspeicher verarbeitet. Schadsoftware auf dem Rechner "
                        "kann Eingaben und entsperrte Inhalte erfassen. Bewahre Backups und zusätzliche Schlüssel "
                        "getrennt auf.");
        const float wrap = ImGui::GetContentRegionAvail().x;
        // The box is as high as its wrapped text plus 16 pixels, but at most 200, beyond which it
        // scrolls. Text 150 high gives a box of 166, text 300 high gives 200. The measurement uses
        // the default font although the notes are drawn in the small one.
        const float notes_height =
            std::min(200.0f, ImGui::CalcTextSize(kUsageNotes, nullptr, false, wrap - 20).y + 16);
        if (ImGui::BeginChild("lock-usage-notes", {0, notes_height}, false, ImGuiWindowFlags_NoSavedSettings))
            ui_text_wrapped(kUsageNotes, colors::kSecondaryText, FontRole::Small);
        // EndChild is required even when BeginChild returned false, so it stands outside the if.
        ImGui::EndChild();
    }
}

// Only opens the dialog and shows the current choice from app.unlock.key_file; the picker's result
// is not collected here. Removing the choice clears that field without touching the picker.
void draw_key_file_picker(SessionController& app) {
    if (ui_collapsing("Zweiter Faktor: Schlüsseldatei")) {
        ui_text_wrapped("Falls für deinen Tresor aktiviert: Wähle die getrennt aufbewahrte Schlüsseldatei, zum Beispiel "
                        "auf deinem USB-Stick. Zum Entschlüsseln brauchst du beides: Master-Passwort und Datei.",
                        colors::kSecondaryText, FontRole::Small);
        if (ui_button("Schlüsseldatei wählen …", !app.unlock.key_file_picker.native_running()))
            app.unlock.key_file_picker.open("Schlüsseldatei wählen", {"Kelvara-Schlüsseldatei", "klkey"});
        ImGui::SameLine();
        if (app.unlock.key_file) {
            // Reserves space for the remove button first: its label, 24 pixels for its padding and
            // 10 for the gap. With 300 pixels available and a label of 110, 144 are reserved and
            // the file name gets 156. The minimum of 40 keeps the width positive in a narrow card.
            const float remove_width = ImGui::CalcTextSize("Auswahl entfernen").x + 24 + 10;
            const float room = std::max(40.0f, ImGui::GetContentRegionAvail().x - remove_width);
            ui_text(fitted_name(app.unlock.key_file->filename().string(), room));
            ImGui::SameLine();
            if (ui_button("Auswahl entfernen")) app.unlock.key_file.reset();
        } else {
            ui_text("Für Tresore mit Schlüsseldatei erforderlich", colors::kSecondaryText);
        }
    }
    // Stands outside the collapsible section so that a selected key file remains noticeable when
    // the section is folded.
    if (app.unlock.key_file) ui_text("Schlüsseldatei ausgewählt", colors::kStatusDot);
    ui_text_wrapped("Falls aktiviert, folgt danach dein Handy-Authenticator als zweiter Schritt.",
                    colors::kSecondaryText, FontRole::Small);
}

// "Speicherort": where the vault file is looked for, for a vault in a synced folder.
void draw_location(SessionController& app) {
    if (ui_collapsing("Speicherort")) {
        ui_text_wrapped("Tresordatei: " + app.vault_path().string(), colors::kSecondaryText, FontRole::Small);
        ui_text_wrapped("Liegt dein Tresor in einem abgeglichenen Ordner (Syncthing, Nextcloud …), wähle diesen Ordner.",
                        colors::kSecondaryText, FontRole::Small);
        // The button is disabled while a desktop dialog is running, since the picker handles one
        // request at a time.
        if (ui_button("Speicherort wählen …", !app.unlock.location_picker.native_running()))
            app.unlock.location_picker.open_folder("Ordner für den Tresor wählen");
    }
}

void draw_retry_text(SessionController& app) {
    if (const auto wait = app.retry_wait(); wait > 0) {
        ui_text("Nächster Versuch in " + std::to_string(wait) + " Sekunden.", colors::kErrorText);
        // Without input nothing else here asks for a new frame, and the countdown would appear
        // frozen. Requesting one every 250 milliseconds keeps the displayed second close to the
        // real one.
        app.request_repaint_after(std::chrono::milliseconds(250));
    }
}

// Serves both unlocking and creating. Unlocking offers the key file picker, while creating asks
// for the password a second time and shows a strength estimate; comparing the two passwords is
// left to the controller.
void draw_step_one(SessionController& app, bool unlock_mode) {
    const ImVec2 badge = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(badge, {badge.x + 48, badge.y + 48}, rgb(colors::kSelectedFill), 12.0f);
    // The inset of 12 centres the 24 pixel icon in the 48 pixel badge: (48 - 24) / 2 = 12.
    draw_icon(list, kIconLock, {badge.x + 12, badge.y + 12}, 24.0f, rgb(colors::kAccentText));
    ImGui::Dummy({48, 48});
    space(14);
    ui_text(unlock_mode ? "Willkommen zurück." : "Dein Tresor beginnt hier.", colors::kMainText, FontRole::FormTitle);
    ui_text(unlock_mode ? "Entsperre deinen persönlichen Tresor." : "Wähle ein Master-Passwort, das nur du kennst.",
            colors::kSecondaryText);
    space(18);
    ui_text("Master-Passwort");
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {12, 11});
    bool submit = false;
    // Enter submits only when unlocking. When creating, the repeated password still has to be
    // typed, so Enter in the first field must not start anything.
    SecretFieldOptions master{.hint = "Master-Passwort eingeben", .enter_returns_true = unlock_mode};
    // The page opens ready for typing: at start and after every lock.
    if (app.unlock.master_password.empty() && ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    if (secret_field("##master-password", app.unlock.master_password, master) && unlock_mode) submit = true;
    ImGui::PopStyleVar();

    if (unlock_mode) {
        space(6);
        draw_key_file_picker(app);
        draw_location(app);
    } else {
        draw_location(app);
        ui_text("Master-Passwort wiederholen");
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {12, 11});
        secret_field("##master-password-repeat", app.unlock.master_password_repeat, {.hint = "Noch einmal eingeben"});
        ImGui::PopStyleVar();
        // Recomputed from the typed password in each frame. The label is only a hint and does not
        // disable the create button.
        ui_text(std::string("Schnellprüfung: ") + std::string(quick_strength(app.unlock.master_password.view()).label),
                colors::kSecondaryText, FontRole::Small);
    }
    if (app.unlock.error) ui_text_wrapped(*app.unlock.error, colors::kErrorText);
    draw_retry_text(app);
    space(16);
    if (ActionButton(kIconEnter, unlock_mode ? "Tresor entsperren" : "Tresor erstellen", true)) submit = true;
    space(10);
    ui_text("Deine Daten bleiben verschlüsselt auf diesem Gerät.", colors::kSecondaryText);

    // The action runs after all widgets because it can change the errors and pending state they
    // read. Both Enter and the button end up here, so one frame triggers it at most once.
    if (submit) {
        if (unlock_mode)
            app.unlock_from_inputs();
        else
            app.create_from_inputs();
    }
}

void draw_step_two(SessionController& app) {
    caption_label("SCHRITT 2 VON 2");
    space(12);
    ui_text("Bestätige mit deinem Handy.", colors::kMainText, FontRole::StepTitle);
    ui_text_wrapped("Das Master-Passwort stimmt. Gib jetzt den Code aus deiner separaten Authenticator-App ein.");
    space(12);
    // Switching the kind of code empties the field, so digits typed for the authenticator are not
    // submitted as a recovery code or the other way round.
    if (ui_checkbox("Wiederherstellungscode verwenden", &app.unlock.use_recovery_code)) app.unlock.mfa_code.clear();
    ui_text(app.unlock.use_recovery_code ? "Ein unbenutzter Wiederherstellungscode" : "6-stelliger Authenticator-Code");
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {12, 11});
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    // One field takes both kinds of code, which is why it accepts 64 characters and not just the
    // six of an authenticator code.
    bool submit = secret_field("##vault-mfa-code", app.unlock.mfa_code, {.max_chars = 64, .enter_returns_true = true});
    ImGui::PopStyleVar();
    if (app.unlock.error) ui_text_wrapped(*app.unlock.error, colors::kErrorText);
    draw_retry_text(app);
    space(12);
    if (ActionButton(kIconLock, "Bestätigen und entsperren", true, !app.retry_blocked())) submit = true;
    if (ui_button("Zurück zum Master-Passwort")) {
        app.discard_pending();
        // Leaves before the submit check at the end, since the pending unlock that a code would
        // confirm has just been discarded.
        return;
    }
    space(10);
    ui_text_wrapped("Die Uhrzeit auf Handy und Rechner muss stimmen. Ein bereits verwendeter Code ist gesperrt; warte "
                    "auf den nächsten Code.",
                    colors::kSecondaryText, FontRole::Small);
    ui_text_wrapped("Dieser zusätzliche Schritt schützt den normalen App-Zugang. Gegen das Entschlüsseln einer "
                    "kopierten Tresordatei ist er kein zusätzlicher kryptografischer Faktor.",
                    colors::kSecondaryText, FontRole::Small);
    if (submit) confirm_second_factor(app);
}

}  // namespace

void draw_unlock_page(SessionController& app) {
    const bool unlock_mode = app.vault_exists();
    // The child takes over its padding when it begins, so the style is popped right afterwards and
    // does not reach nested windows. A child without a border ignores the padding unless
    // AlwaysUseWindowPadding is set.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {40, 28});
    ImGui::BeginChild("unlock-page", {0, 0}, false,
                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();

    const float brand_top = ImGui::GetCursorPosY();
    draw_brand(44);
    const float below_brand = ImGui::GetCursorPosY();
    const char* updates_label = "Programm-Updates …";
    // Places the button at the right edge beside the brand: the right content limit minus the
    // label's width and the frame padding on both sides. The cursor is then put back below the
    // brand, so the button does not shift the layout that follows.
    ImGui::SetCursorPos({ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(updates_label).x -
                             ImGui::GetStyle().FramePadding.x * 2,
                         brand_top + 8});
    if (ui_button(updates_label)) app.updates.window_open = true;
    ImGui::SetCursorPosY(below_brand);
    const float width = ImGui::GetContentRegionAvail().x;
    space(width > 630 ? 76.0f : 42.0f);

    // The card takes half of the room beside the gap, limited to 300 to 440 pixels, and the
    // introduction gets the rest. A width of 1000 gives 440 and 516, 700 gives 328 each, and 600
    // gives 300 and 256. Under 544 both minimums apply and the columns together are wider than the
    // page.
    const float card_width = std::min(kCardWidth, std::max(300.0f, (width - kColumnGap) / 2));
    const float left_width = std::max(200.0f, width - kColumnGap - card_width);
    // A table keeps full-width widgets (collapsing sections, fields) inside their column.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {0, 0});
    if (ImGui::BeginTable("unlock-columns", 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings)) {
        ImGui::TableSetupColumn("introduction", ImGuiTableColumnFlags_WidthFixed, left_width);
        ImGui::TableSetupColumn("gap", ImGuiTableColumnFlags_WidthFixed, kColumnGap);
        ImGui::TableSetupColumn("form", ImGuiTableColumnFlags_WidthFixed, card_width);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        // A wrap position of 0 wraps at the end of the column, which also covers the
        // introduction's texts drawn with plain ui_text.
        ImGui::PushTextWrapPos(0.0f);
        draw_introduction();
        ImGui::PopTextWrapPos();
        // Column 1 is the empty gap and is skipped.
        ImGui::TableSetColumnIndex(2);
        begin_card(card_width);
        if (app.pending)
            draw_step_two(app);
        else
            draw_step_one(app, unlock_mode);
        // The early return in draw_step_two leaves only that function, so the card and the table
        // are still closed here.
        end_card();
        space(14);
        if (ui_collapsing("Speicherort"))
            ui_text_wrapped(app.vault_path().string(), colors::kSecondaryText, FontRole::Small);
        ImGui::EndTable();
    }
    // Matches the push before BeginTable and therefore runs whether or not the table was drawn.
    ImGui::PopStyleVar();
    space(36);
    ui_text_wrapped("Norlan  ·  Kelvara", colors::kSecondaryText);
    ui_text_wrapped("Norlan stellt Kelvara kostenlos bereit und entwickelt es weiter.", colors::kSecondaryText);
    ImGui::EndChild();
}

}  // namespace kelvara
