#pragma once
// The rules of the settings' backup section and of the window "Einträge importieren" for
// backups and CSV files: what the file dialogs return, the preview and the import.
#include "app/widgets/file_picker_control.hpp"

namespace kelvara {

class SessionController;

inline const FileFilter kVaultFilter{"Kelvara-Tresor", "klv"};

// What the settings' file dialog chose, handled once it returns.
void take_settings_dialog_result(SessionController& app);
// "Vorschau anzeigen": opens the backup with the window's inputs; a failure counts as a retry.
void preview_import_from_inputs(SessionController& app);
// "Importieren": adds the previewed entries to the vault and saves.
void import_previewed_entries(SessionController& app);
// "Abbrechen" or the window closed: the inputs and the toolkit's copies are wiped.
void close_import_window(SessionController& app);

}  // namespace kelvara
