/*
 * Lets the user choose a file, a save name or a folder, one request at a time, with zenity or
 * kdialog if present and otherwise with a listing of its own. begin() records the request and
 * starts either a thread that waits for the desktop program or the own dialog. The thread sends
 * its outcome through a channel, and the caller polls take_result(), which joins the thread and
 * hands out the path once. If the program cannot be started, take_result() switches to the own
 * dialog. The folder last used is kept as the starting point for the own dialog.
 */
#include "app/widgets/file_picker_control.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "platform/desktop/process.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Limits the work and memory spent on a huge folder. The count applies before sorting, so the
// directory's own order decides which entries are kept.
constexpr std::size_t kMaxListing = 5000;

std::filesystem::path start_folder() {
    if (auto home = platform::home_folder()) return *home;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path("/") : cwd;
}

bool has_extension(const std::string& name, const std::string& extension) {
    if (extension.empty()) return true;  // no type filter
    const std::string lower = ascii_lower(name);
    const std::string wanted = ascii_lower(extension);
    // Requires at least one character before the dot: for "pub", "a.pub" matches but ".pub" and
    // "idpub" do not. The length check comes first because it also keeps the index of the dot from
    // underflowing.
    return lower.size() > wanted.size() + 1 && lower.ends_with(wanted) &&
           lower[lower.size() - wanted.size() - 1] == '.';
}

// The dialog programs of the desktop, in order of preference.
std::optional<std::vector<std::string>> native_command(const std::string& title, const FileFilter& filter,
                                                       const std::optional<std::string>& save_name, bool folder) {
    if (auto zenity = platform::find_program("zenity")) {
        std::vector<std::string> argv{zenity->string(), "--file-selection", "--title=" + title};
        if (folder) argv.push_back("--directory");
        if (!filter.extension.empty()) argv.push_back("--file-filter=" + filter.name + " | *." + filter.extension);
        if (save_name) {
            argv.push_back("--save");
            argv.push_back("--filename=" + (start_folder() / *save_name).string());
        }
        return argv;
    }
    if (auto kdialog = platform::find_program("kdialog")) {
        const std::string start = save_name ? (start_folder() / *save_name).string() : start_folder().string();
        std::vector<std::string> argv{kdialog->string(), "--title", title,
                                      folder      ? "--getexistingdirectory"
                                      : save_name ? "--getsavefilename"
                                                  : "--getopenfilename",
                                      start};
        if (!filter.extension.empty()) argv.push_back("*." + filter.extension + "|" + filter.name);
        return argv;
    }
    return std::nullopt;
}

}  // namespace

void FilePicker::open_save(std::string dialog_title, FileFilter file_filter, std::string default_name) {
    begin(std::move(dialog_title), std::move(file_filter), std::move(default_name));
}

void FilePicker::open(std::string dialog_title, FileFilter file_filter) {
    begin(std::move(dialog_title), std::move(file_filter), std::nullopt);
}

void FilePicker::open_folder(std::string dialog_title) {
    begin(std::move(dialog_title), FileFilter{}, std::nullopt, true);
}

void FilePicker::begin(std::string dialog_title, FileFilter file_filter, std::optional<std::string> default_name,
                       bool folder_mode) {
    // A second request is dropped while a dialog is open, so the title, filter and mode of the
    // first one stay intact.
    if (native_running() || own_open) return;
    // Also joins a finished thread whose result was not collected. Assigning a new std::thread to
    // one that is still joinable would terminate the program.
    cancel();
    choosing_folder = folder_mode;
    saving = default_name.has_value();
    save_name = default_name.value_or("");
    title = std::move(dialog_title);
    filter = std::move(file_filter);
    result_.reset();
    // The command is built here only to learn whether a dialog program exists; start_native()
    // builds it again from the stored members.
    if (native_allowed_ && native_command(title, filter, default_name, choosing_folder)) {
        start_native();
        return;
    }
    own_open = true;
    error.reset();
    selected.clear();
    enter_folder(folder.empty() ? start_folder() : folder);
}

void FilePicker::start_native() {
    auto command =
        native_command(title, filter, saving ? std::optional<std::string>(save_name) : std::nullopt, choosing_folder);
    // One slot is enough because the worker sends exactly one message.
    auto [tx, rx] = make_channel<std::optional<std::filesystem::path>>(1);
    native_result_.emplace(std::move(rx));
    // Cleared before the thread starts; afterwards it could overwrite the true of a worker that
    // finished quickly.
    native_done_ = false;
    native_ = std::thread([this, argv = std::move(*command), tx = std::move(tx)]() mutable {
        // Three outcomes are told apart: no value means nothing was chosen, an empty path means
        // the program could not be started, and an absolute path is the choice.
        std::optional<std::filesystem::path> chosen;
        auto output = platform::run_and_capture(argv, &native_child_);
        if (!output) {
            chosen = std::filesystem::path();  // not startable: the own dialog takes over
        } else if (output->exit_status == 0) {
            // The program prints the path followed by a line end, so "/home/u/a.pub\n" becomes
            // "/home/u/a.pub". Output that does not begin with a slash counts as no choice.
            std::string path = output->standard_output;
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            if (!path.empty() && path.front() == '/') chosen = std::filesystem::path(path);
        }
        // The message is sent before the flag is set and the waker called, so whoever reacts to
        // either finds the result waiting.
        tx.try_send(std::move(chosen));
        native_done_ = true;
        if (waker_) waker_->wake();
    });
}

std::optional<std::filesystem::path> FilePicker::take_result() {
    if (native_result_) {
        if (auto message = native_result_->try_receive()) {
            native_result_.reset();
            // The message has already arrived, so the worker has only its flag and the wake call
            // left and this join is brief.
            if (native_.joinable()) native_.join();
            if (*message && message->value().empty()) {
                own_open = true;
                error.reset();
                enter_folder(folder.empty() ? start_folder() : folder);
            } else if (*message) {
                folder = (*message)->parent_path();
                result_ = std::move(**message);
            }
        }
    }
    // Empties result_ while returning it, so each choice is delivered once.
    return std::exchange(result_, std::nullopt);
}

void FilePicker::cancel() {
    if (native_.joinable()) {
        // Ends the dialog program first; otherwise the join would block until the user closed the
        // dialog.
        if (pid_t child = native_child_.load(); child > 0) kill(child, SIGTERM);
        native_.join();
    }
    native_result_.reset();
    own_open = false;
    listing.clear();
    selected.clear();
    error.reset();
}

// Reads into a local list and replaces the members only at the end. If the folder cannot be
// opened, the previous folder and listing remain usable beside the error. The filter and mode must
// be set beforehand.
void FilePicker::enter_folder(const std::filesystem::path& path) {
    std::error_code ec;
    std::vector<FolderItem> items;
    std::filesystem::directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = "Ordner kann nicht geöffnet werden: " + path.string();
        return;
    }
    for (; it != std::filesystem::directory_iterator() && items.size() < kMaxListing; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Without a type filter everything is listed, hidden entries too: SSH keys live in ~/.ssh.
        if (name.empty() || (name.front() == '.' && !filter.extension.empty())) continue;
        std::error_code type_ec;
        const bool is_folder = it->is_directory(type_ec);
        // Folders are kept in every mode because they are needed for navigation. Choosing a folder
        // uses an empty filter that would accept every file, hence the separate check.
        if (!is_folder && (choosing_folder || !has_extension(name, filter.extension))) continue;
        items.push_back({name, is_folder});
    }
    // Folders come first, then names without regard to case.
    std::sort(items.begin(), items.end(), [](const FolderItem& a, const FolderItem& b) {
        if (a.is_folder != b.is_folder) return a.is_folder;
        return unicode_lower(a.name) < unicode_lower(b.name);
    });
    folder = path;
    listing = std::move(items);
    selected.clear();
    error.reset();
}

void FilePicker::choose_selected() {
    if (choosing_folder) {
        // The result is the folder currently open, not an entry selected in it.
        result_ = folder;
        own_open = false;
        listing.clear();
        return;
    }
    if (saving) {
        const std::string name(trim(save_name));
        // A slash would lead out of the open folder, and "." and ".." name folders. The dialog
        // stays open after the error so that the name can be corrected.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            error = "Bitte einen Dateinamen ohne Schrägstrich eingeben.";
            return;
        }
        result_ = folder / name;
        own_open = false;
        listing.clear();
        return;
    }
    if (selected.empty()) return;
    result_ = folder / selected;
    own_open = false;
    listing.clear();
    selected.clear();
}

}  // namespace kelvara
