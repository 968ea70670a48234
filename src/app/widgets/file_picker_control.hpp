#pragma once
// Choosing a file to open: the desktop's dialog (zenity or kdialog) on a worker thread when one
// is installed, otherwise the program's own dialog drawn with the toolkit.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "app/session/waker.hpp"
#include "util/channel.hpp"

namespace kelvara {

// An empty extension means no type filter.
struct FileFilter {
    std::string name;       // "Kelvara-Schlüsseldatei"
    std::string extension;  // "klkey", without the dot
};

// One row of the own dialog's listing.
struct FolderItem {
    std::string name;
    bool is_folder = false;
};

class FilePicker {
public:
    FilePicker() = default;
    FilePicker(const FilePicker&) = delete;
    FilePicker& operator=(const FilePicker&) = delete;
    ~FilePicker() { cancel(); }

    // Whether zenity/kdialog may be used (the tests always use the own dialog).
    void allow_native(bool allowed) { native_allowed_ = allowed; }
    void set_waker(Waker* waker) { waker_ = waker; }

    void open(std::string title, FileFilter filter);
    // A save dialog: the user names a new file; `default_name` is offered.
    void open_save(std::string title, FileFilter filter, std::string default_name);
    // The user chooses a folder.
    void open_folder(std::string title);
    // The chosen file, once; polled every frame.
    std::optional<std::filesystem::path> take_result();
    bool native_running() const { return native_.joinable() && !native_done_.load(); }
    // Ends a running native dialog and closes the own one.
    void cancel();

    // The own dialog, read and changed by its drawing code.
    bool own_open = false;
    std::string title;
    FileFilter filter;
    std::filesystem::path folder;
    std::vector<FolderItem> listing;
    std::string selected;  // file name inside `folder`
    bool saving = false;   // a save dialog: `save_name` is the chosen name
    bool choosing_folder = false;  // only folders are listed; the shown folder is the result
    std::string save_name;
    std::optional<std::string> error;

    void enter_folder(const std::filesystem::path& path);
    void choose_selected();

private:
    void begin(std::string title, FileFilter filter, std::optional<std::string> default_name, bool folder_mode = false);
    void start_native();

    bool native_allowed_ = false;
    Waker* waker_ = nullptr;
    std::optional<std::filesystem::path> result_;
    std::thread native_;
    std::atomic<bool> native_done_{false};
    std::atomic<pid_t> native_child_{0};
    std::optional<Receiver<std::optional<std::filesystem::path>>> native_result_;
};

// Draws the own dialog while it is open.
void draw_file_picker(FilePicker& picker);

}  // namespace kelvara
