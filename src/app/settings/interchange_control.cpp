#include "app/settings/interchange_control.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/session/input_wipe.hpp"
#include "app/session/session_controller.hpp"
#include "interchange/kdbx_writer.hpp"
#include "platform/files.hpp"
#include "platform/thread_name.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr auto kWorkerRepaint = std::chrono::milliseconds(100);
constexpr int kFramesToSettle = 3;

// Runs `work` on a thread of its own; the window is woken when the result is there. A result
// nobody waits for any more (the window closed, the vault locked) is dropped on that thread.
template <class T, class Work>
Result<Receiver<T>> run_on_worker(SessionController& app, const char* thread_name, Work work) {
    auto [sender, receiver] = make_oneshot<T>();
    Waker* waker = app.waker();
    try {
        std::thread([sender = std::move(sender), work = std::move(work), waker, thread_name]() mutable {
            platform::set_current_thread_name(thread_name);
            if (sender.send(work()) && waker) waker->wake();
        }).detach();
    } catch (const std::system_error&) {
        return fail("Die Arbeit konnte nicht gestartet werden.");
    }
    return std::move(receiver);
}

void take_read(SessionController& app, MoveInWindow::Read read) {
    MoveInWindow& w = app.settings.move_in;
    if (!read.data) {
        w.source = std::move(read.source);
        w.error = read.data.error();
        return;
    }
    if (!app.vault) return;
    auto plan = plan_import(app.vault->data, std::move(*read.data));
    if (!plan) {
        w.source = std::move(read.source);
        w.error = plan.error();
        return;
    }
    w.plan = std::move(*plan);
    // The file's bytes and its password are no longer needed.
    w.password.clear();
    wipe_input_state();
    w.error.reset();
}

void take_sealed(SessionController& app, Result<std::vector<std::uint8_t>> bytes) {
    KdbxExportWindow& w = app.settings.kdbx_export;
    if (!bytes) {
        w.error = "Export fehlgeschlagen: " + bytes.error();
        return;
    }
    if (auto written = platform::write_file_atomically(w.target, *bytes, platform::Replace::No); !written) {
        w.error = "Export fehlgeschlagen: " + written.error();
        return;
    }
    // The name alone: a whole path does not fit the status line.
    const std::string status =
        std::to_string(w.entry_count) + " Einträge als KeePass-Datei exportiert: " + w.target.filename().string();
    close_kdbx_export_window(app);
    app.set_status(status);
}

}  // namespace

void open_move_in_window(SessionController& app, const std::filesystem::path& file) {
    MoveInWindow& w = app.settings.move_in;
    w = MoveInWindow{};
    w.file = file;
    w.open = true;
    auto source = open_import_file(file);
    if (!source) {
        w.error = source.error();
        return;
    }
    w.format = source->format;
    w.source = std::move(*source);
    if (!w.source->needs_password) preview_move_in(app);
}

void preview_move_in(SessionController& app) {
    MoveInWindow& w = app.settings.move_in;
    if (!w.source || !app.vault || w.reading) return;
    auto password = WipedBuffer::copy_of(w.password.view());
    auto started = run_on_worker<MoveInWindow::Read>(
        app, "klv-import",
        [source = std::move(*w.source), password = std::move(password), key_file = w.key_file,
         now = app.clock().unix_now()]() mutable {
            auto data = read_import(source, password.view(), key_file, now);
            return MoveInWindow::Read{std::move(source), std::move(data)};
        });
    w.source.reset();
    if (!started) {
        w.error = started.error();
        return;
    }
    w.reading = std::move(*started);
    w.error.reset();
    app.request_repaint_after(kWorkerRepaint);
}

bool move_in_busy(const SessionController& app) { return app.settings.move_in.reading.has_value(); }

void import_move_in(SessionController& app) {
    MoveInWindow& w = app.settings.move_in;
    if (!app.vault || !w.plan) return;
    auto added = apply_import_plan(*app.vault, *w.plan);
    if (!added) {
        w.error = added.error().text();
        return;
    }
    const std::size_t present = w.plan->already_present;
    w = MoveInWindow{};
    std::string status = std::to_string(*added) + (*added == 1 ? " Eintrag importiert" : " Einträge importiert");
    if (present > 0) status += ", " + std::to_string(present) + (present == 1 ? " war" : " waren") + " schon im Tresor";
    app.set_status(status);
}

void close_move_in_window(SessionController& app) {
    app.settings.move_in = MoveInWindow{};
    wipe_input_state();
}

std::optional<std::string> kdbx_export_problem(SessionController& app) {
    const KdbxExportWindow& w = app.settings.kdbx_export;
    if (w.password.empty()) return "Bitte ein neues Passwort für die Exportdatei eingeben.";
    if (utf8_length(w.password.view()) < kMinExportPassword) return "Das Passwort braucht mindestens 8 Zeichen.";
    if (w.password.view() != w.repeat.view()) return "Die beiden Passwörter stimmen nicht überein.";
    if (!app.vault) return "Der Tresor ist gesperrt.";
    return std::nullopt;
}

void export_kdbx_to(SessionController& app, const std::filesystem::path& path) {
    KdbxExportWindow& w = app.settings.kdbx_export;
    if (!w.open || w.sealing || kdbx_export_problem(app)) return;
    KdbxExportOptions options;
    options.cipher = w.aes ? kdbx::Cipher::Aes256 : kdbx::Cipher::ChaCha20;
    // The worker gets its own copy of the vault: its secrets stay encrypted there.
    auto started = run_on_worker<Result<std::vector<std::uint8_t>>>(
        app, "klv-export",
        [vault = app.vault->data, password = WipedBuffer::copy_of(w.password.view()), key_file = w.key_file, options,
         now = app.clock().unix_now()]() -> Result<std::vector<std::uint8_t>> {
            std::optional<WipedBuffer> file_key;
            if (key_file) {
                auto key = kdbx::read_key_file(key_file->string());
                if (!key) return std::unexpected(key.error());
                file_key = std::move(*key);
            }
            return export_kdbx(vault, password.view(), file_key ? &*file_key : nullptr, options, now);
        });
    if (!started) {
        w.error = "Export fehlgeschlagen: " + started.error();
        return;
    }
    w.sealing = std::move(*started);
    w.target = path;
    w.entry_count = app.vault->data.entries.size();
    w.error.reset();
    app.request_repaint_after(kWorkerRepaint);
}

bool kdbx_export_busy(const SessionController& app) { return app.settings.kdbx_export.sealing.has_value(); }

void close_kdbx_export_window(SessionController& app) {
    app.settings.kdbx_export = KdbxExportWindow{};
    wipe_input_state();
}

namespace {

// A worker's result, once there, goes to `take`; a worker gone without one leaves `gone` as the
// window's error. Until then the window looks again shortly.
template <class T, class Take>
void poll_worker(SessionController& app, std::optional<Receiver<T>>& pending, std::optional<std::string>& error,
                 const char* gone, Take take) {
    if (!pending) return;
    if (auto result = pending->try_receive()) {
        pending.reset();
        app.settings.frames_after_result = kFramesToSettle;
        take(app, std::move(*result));
    } else if (pending->disconnected()) {
        pending.reset();
        error = gone;
    } else {
        app.request_repaint_after(kWorkerRepaint);
    }
}

}  // namespace

void poll_interchange(SessionController& app) {
    MoveInWindow& in = app.settings.move_in;
    poll_worker(app, in.reading, in.error, "Das Lesen der Datei wurde abgebrochen. Bitte die Datei erneut wählen.", take_read);
    KdbxExportWindow& out = app.settings.kdbx_export;
    poll_worker(app, out.sealing, out.error, "Export abgebrochen. Bitte erneut versuchen.", take_sealed);
    if (app.settings.frames_after_result > 0) {
        --app.settings.frames_after_result;
        app.request_repaint_after(std::chrono::milliseconds(0));
    }
}

}  // namespace kelvara
