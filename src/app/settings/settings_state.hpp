#pragma once
// What the settings screen, the vault's second factor and the import window keep in the
// session controller: inputs, the running authenticator set-up and the import preview.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/widgets/file_picker_control.hpp"
#include "util/channel.hpp"
#include "interchange/import_file.hpp"
#include "interchange/import_plan.hpp"
#include "vault/mfa_setup.hpp"
#include "secrets/secret_edit.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {

inline constexpr std::chrono::seconds kMfaSetupLifetime{600};
inline constexpr std::chrono::seconds kRecoveryResetWindow{300};

struct MfaSetupState {
    MfaSetupData data;
    std::chrono::steady_clock::time_point started;
};

// The window "Einträge importieren": a backup (preview after the password and second factor) or
// a CSV file (preview at once).
struct ImportWindow {
    bool open = false;
    std::filesystem::path file;
    bool csv = false;
    SecretText password;
    SecretText code;
    bool use_recovery_code = false;
    std::optional<std::filesystem::path> key_file;
    std::optional<BackupPreview> preview;
    std::optional<std::string> error;
};

// The window "Importieren": another program's file, its format found from the content, its
// password where it has one, then the preview and one save.
struct MoveInWindow {
    // What the reading worker hands back: the file (for another try) and what it read.
    struct Read {
        ImportSource source;
        Result<ImportedData> data;
    };
    bool open = false;
    std::filesystem::path file;
    std::optional<ImportFormat> format;  // what the file was found to be, kept for the preview
    std::optional<ImportSource> source;
    SecretText password;
    std::optional<std::filesystem::path> key_file;
    // The key derivation and reading run on a worker; dropping the receiver (closing, locking)
    // drops the result there, wiped.
    std::optional<Receiver<Read>> reading;
    std::optional<ImportPlan> plan;
    std::optional<std::string> error;
};

// The window "Als KeePass-Datei exportieren": a new password twice, an optional key file, the
// cipher; then the save dialog.
struct KdbxExportWindow {
    bool open = false;
    SecretText password;
    SecretText repeat;
    std::optional<std::filesystem::path> key_file;
    bool aes = false;  // AES-256 instead of ChaCha20
    // The encrypted file's bytes come from a worker; the window writes them once they are there.
    std::optional<Receiver<Result<std::vector<std::uint8_t>>>> sealing;
    std::filesystem::path target;
    std::size_t entry_count = 0;
    std::optional<std::string> error;
};

// Which question the settings' file dialog answers.
enum class SettingsDialog {
    None, ExportBackup, ImportBackup, ImportCsv, KeyFile, KeyFileBackup, ImportKeyFile,
    MoveIn, MoveInKeyFile, ExportKdbx, ExportKdbxKeyFile
};

struct SettingsState {
    // Handy-Authenticator
    std::optional<MfaSetupState> mfa_setup;
    SecretText mfa_password;  // shared by set-up and removal
    SecretText mfa_code;
    bool mfa_codes_saved = false;
    bool mfa_use_recovery_code = false;
    std::optional<std::string> mfa_error;
    std::optional<std::chrono::steady_clock::time_point> recovery_unlock_at;

    // Master-Passwort ändern, Schlüsseldatei
    SecretText new_password;
    SecretText new_password_repeat;
    SecretText key_file_password;
    std::optional<std::filesystem::path> chosen_key_file;  // between the two save dialogs

    ImportWindow import;
    MoveInWindow move_in;
    KdbxExportWindow kdbx_export;
    // Frames still drawn after a worker's result changed an auto-sized window without input:
    // ImGui fits such a window to its new content over the next frames.
    int frames_after_result = 0;
    FilePicker picker;
    SettingsDialog dialog = SettingsDialog::None;
};

}  // namespace kelvara
