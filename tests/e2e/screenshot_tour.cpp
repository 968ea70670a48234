// Shows each main screen of the real window with a demo vault and photographs the display
// after each: the README's screenshots. Run by scripts/screenshots under Xvfb.
// Usage: screenshot_tour OUTPUT_FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>

#include "app/session/session_controller.hpp"
#include "app/settings/interchange_control.hpp"
#include "app/shell/desktop_window.hpp"
#include "app/vault_screen/entries_control.hpp"
#include "interchange/kdbx_writer.hpp"
#include "platform/process.hpp"
#include "platform/memory.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"

namespace {

using namespace kelvara;

Entry demo_entry(std::string id, std::string title, EntryKind kind, std::string username, std::string secret) {
    Entry entry;
    entry.id = std::move(id);
    entry.title = std::move(title);
    entry.kind = kind;
    entry.username = std::move(username);
    entry.password = *ProtectedSecret::protect(secret);
    entry.created = entry.updated = 1765000000;
    return entry;
}

void fill_demo_vault(VaultData& data) {
    data.projects = {{"p-web", "Webshop"}, {"p-home", "Heimnetz"}};
    Entry shop = demo_entry("e1", "Shop-Admin", EntryKind::Login, "anna@example.org", "Tulpe-Regen-Kompass-58");
    shop.url = "https://shop.example.org/admin";
    shop.project_id = "p-web";
    shop.tags = {"shop", "admin"};
    shop.notes = *ProtectedSecret::protect("Zugang für die Wartung.\nZweiter Faktor über die Handy-App.");
    Entry mail = demo_entry("e2", "Mailkonto", EntryKind::Login, "anna", "sommer2024");
    mail.url = "https://mail.example.org";
    Entry router = demo_entry("e3", "Router", EntryKind::Server, "admin", "sommer2024");
    router.host = "192.168.1.1";
    router.port = 22;
    router.project_id = "p-home";
    Entry api = demo_entry("e4", "Zahlungsdienst", EntryKind::ApiKey, "live-key-7", "sk_live_4f9c2b81d7e5a3c6");
    api.project_id = "p-web";
    Entry bank = demo_entry("e5", "Bank", EntryKind::Totp, "anna", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    Entry deploy = demo_entry("e6", "Deploy-Schlüssel", EntryKind::SshKey, "", "");
    if (auto key = generate_key("deploy@example.org", "")) {
        deploy.ssh_private_key = *ProtectedSecret::protect(key->private_key.view());
        deploy.ssh_public_key = key->public_key;
        deploy.ssh_fingerprint = key->fingerprint;
        deploy.ssh_key_type = key->key_type;
    }
    deploy.project_id = "p-web";
    data.entries = {std::move(shop), std::move(mail), std::move(router), std::move(api), std::move(bank),
                    std::move(deploy)};
}

bool photograph(DesktopWindow& window, SessionController& app, const std::filesystem::path& file) {
    // ImGui settles layout over a few frames.
    for (int i = 0; i < 6; ++i) window.render_frame(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    window.render_frame(app);
    const auto shot = platform::run_and_capture({"import", "-window", "root", file.string()}, nullptr);
    return shot && shot->exit_status == 0;
}

// The SSH screen with a live session on the tests' sshd (it needs root; without it the
// picture is skipped).
void photograph_ssh_session(DesktopWindow& window, SessionController& app, const std::filesystem::path& out) {
    test::TestSshd sshd;
    if (!sshd.running()) {
        std::fprintf(stderr, "screenshot_tour: no ssh.png (%s)\n", sshd.why_not().c_str());
        return;
    }
    app.nav.screen = Screen::Remote;
    app.remote.form.host = "127.0.0.1";
    app.remote.form.user = test::TestSshd::kUser;
    app.remote.form.port = std::to_string(sshd.port());
    app.remote.form.password.assign(test::TestSshd::kPassword);
    connect_remote(app);
    const auto run_until = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            window.render_frame(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    run_until([&] { return app.remote.prompt.has_value(); });
    if (app.remote.prompt) trust_remote_identity(app);
    run_until([&] { return app.remote.connected && app.remote.capabilities.terminal; });
    if (app.remote.session)
        (void)app.remote.session->send(TerminalInput{WipedBuffer::copy_of(
            "printf '\\033[1;32mKelvara\\033[0m \\033[36mSSH-Terminal\\033[0m\\n'; ls -l --color=always /etc | head -12\n")});
    for (int i = 0; i < 60; ++i) {  // the answer arrives and the terminal applies it
        window.render_frame(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!photograph(window, app, out / "ssh.png")) std::fprintf(stderr, "screenshot_tour: ssh.png could not be taken\n");

    // The file tab while a large upload runs (a sparse file: nothing to read from the disk).
    test::TempDir local;
    ::chmod(local.path().c_str(), 0755);
    std::filesystem::create_directories(local / "Projekte");
    std::filesystem::create_directories(local / "Rechnungen");
    test::write_file(local / "Notizen.txt", "Zugang zum Wartungsfenster: Dienstag 22 Uhr\n");
    test::write_file(local / "Backup-2026-12.tar", "");
    std::filesystem::resize_file(local / "Backup-2026-12.tar", std::uintmax_t{768} << 20);
    show_local_folder(app, local.path());
    app.remote.select_tab = RemoteTab::Files;
    run_until([&] { return app.remote.files.remote.has_value(); });
    for (const char* name : {"Notizen.txt", "Backup-2026-12.tar"}) {
        app.remote.files.local_selected = name;
        ask_upload(app);
        confirm_remote_action(app);
        if (name == std::string_view("Notizen.txt")) run_until([&] { return !app.remote.files.busy; });
    }
    run_until([&] { return app.remote.files.progress && app.remote.files.progress->done > (std::uint64_t{96} << 20); });
    if (!photograph(window, app, out / "sftp.png")) std::fprintf(stderr, "screenshot_tour: sftp.png could not be taken\n");
    app.remote.disconnect();
}

// A KeePass database to move in: written by our own export, so the tour needs no other program.
std::filesystem::path write_demo_keepass_file(const std::filesystem::path& folder) {
    VaultData other;
    other.projects = {{"k-work", "Arbeit"}, {"k-srv", "Arbeit / Server"}, {"k-home", "Privat"}};
    Entry mail = demo_entry("k1", "Mailkonto", EntryKind::Login, "anna", "sommer2024");  // already in the vault
    mail.url = "https://mail.example.org";
    Entry wiki = demo_entry("k2", "Team-Wiki", EntryKind::Login, "anna.berg", "Wolke-Fenster-93");
    wiki.project_id = "k-work";
    Entry wiki_code = demo_entry("k3", "Team-Wiki", EntryKind::Totp, "anna.berg", "JBSWY3DPEHPK3PXP");
    wiki_code.project_id = "k-work";
    Entry build = demo_entry("k4", "Build-Server", EntryKind::Server, "deploy", "Kiesel-Anker-17");
    build.host = "build.example.org";
    build.port = 2222;
    build.project_id = "k-srv";
    Entry bank = demo_entry("k5", "Sparkasse", EntryKind::Login, "4711", "Moos-Leiter-64");
    bank.project_id = "k-home";
    other.entries = {std::move(mail), std::move(wiki), std::move(wiki_code), std::move(build), std::move(bank)};
    KdbxExportOptions options;
    options.kdf.memory = 1u << 20;
    const auto path = folder / "KeePassXC-Datenbank.kdbx";
    if (!write_kdbx_export(path, other, "keepass-demo", std::nullopt, options, 1765000000, true)) return {};
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    platform::bind_libraries_now(argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot_tour OUTPUT_FOLDER\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const auto work = std::filesystem::temp_directory_path() / ("kelvara-tour-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);

    auto window = DesktopWindow::open(true);
    if (!window) {
        std::fprintf(stderr, "screenshot_tour: %s\n", window.error().c_str());
        return 1;
    }
    SystemClock clock;
    int failures = 0;
    {
        SessionController app(clock, work / "vault.klv", KdfParams{8, 1, 1}, KELVARA_EXECUTABLE);
        app.auto_lock_minutes = 0;
        app.unlock.master_password.assign("demo-passwort");
        app.unlock.master_password_repeat.assign("demo-passwort");
        app.create_from_inputs();
        if (!app.vault) return 1;
        fill_demo_vault(app.vault->data);
        if (!save_vault(*app.vault)) return 1;
        app.status.reset();

        const auto shoot = [&](const char* name) {
            if (!photograph(**window, app, out / name)) {
                std::fprintf(stderr, "screenshot_tour: %s could not be taken\n", name);
                ++failures;
            }
        };
        select_entry(app, "e1");
        shoot("vault.png");
        open_entry_editor(app, app.vault->data.entries[0]);
        shoot("editor.png");
        cancel_entry_editor(app);
        select_entry(app, "e6");
        shoot("ssh-key.png");
        open_entry_editor(app, app.vault->data.entries[5]);
        shoot("ssh-key-editor.png");
        cancel_entry_editor(app);
        app.nav.screen = Screen::Generator;
        shoot("generator.png");
        app.nav.screen = Screen::SecurityCheck;
        app.start_security_check();
        for (int i = 0; i < 100 && app.security_check.running(); ++i) {
            (*window)->render_frame(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        shoot("security-check.png");
        // The assistant with a stored key and a chat: the service itself is not asked.
        app.vault->data.ai_api_key = *ProtectedSecret::protect("sk-ant-demo");
        app.assistant.history = {
            {"user", "Welche Passwörter werden mehrfach verwendet?"},
            {"assistant", "„Mailkonto“ und „Router“ teilen sich ein Passwort (Gruppe 1), und beide sind in der "
                          "Schnellprüfung schwach. Ändere zuerst das Router-Passwort und gib dem Mailkonto ein "
                          "eigenes, langes Passwort aus dem Generator."}};
        app.nav.screen = Screen::Assistant;
        shoot("assistant.png");
        app.nav.screen = Screen::Settings;
        shoot("settings.png");
        // Moving in: the preview of a KeePass database, the result, and the export dialog.
        const auto keepass = write_demo_keepass_file(work);
        open_move_in_window(app, keepass);
        app.settings.move_in.password.assign("keepass-demo");
        preview_move_in(app);
        for (int i = 0; i < 600 && move_in_busy(app); ++i) {
            (*window)->render_frame(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        shoot("import-preview.png");
        import_move_in(app);
        app.nav.screen = Screen::Vault;
        shoot("import-result.png");
        app.nav.screen = Screen::Settings;
        app.settings.kdbx_export.open = true;
        app.settings.kdbx_export.password.assign("export-passwort");
        app.settings.kdbx_export.repeat.assign("export-passwort");
        shoot("kdbx-export.png");
        close_kdbx_export_window(app);
        photograph_ssh_session(**window, app, out);
        app.lock_session();
        app.status.reset();
        shoot("unlock.png");
    }
    std::filesystem::remove_all(work);
    return failures == 0 ? 0 : 1;
}
