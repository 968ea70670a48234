// Start-up of a desktop program as its user sees it: starts the command, then watches the X
// display for a top-level window whose title starts with the given text, and prints two times in
// milliseconds since the start: when that window is mapped, and when its content is first drawn
// (its middle shows more than a handful of colours, so an empty or uniformly cleared window does
// not count), polling every 5 ms. After `settle` seconds of idling it prints the program's
// resident memory in KiB and ends it. Used by first_frame_bench.sh for us and the peer alike.
// Usage: first_frame_probe TITLE SETTLE_SECONDS -- COMMAND [ARGS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The first viewable top-level window whose title starts with `title` (the window manager-less
// Xvfb keeps programs' windows as direct children of the root).
std::optional<Window> find_window(Display* display, const std::string& title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes{};
            if (std::strncmp(name, title.c_str(), title.size()) == 0 &&
                XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Drawn: more than a handful of colours on a grid of sample points over the middle of the
// window. Only that band is read, so the probe takes little from the display server it watches.
bool drawn(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 8 || attributes.height < 8) return false;
    const int top = attributes.height / 3, height = attributes.height / 3;
    XImage* image = XGetImage(display, window, 0, top, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < height && colours.size() <= 4; y += 4)
        for (int x = 0; x < attributes.width && colours.size() <= 4; x += 4) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() > 4;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: %s TITLE SETTLE_SECONDS -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[1];
    const int settle = std::atoi(argv[2]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    double mapped = -1, first_frame = -1;
    std::optional<Window> window;
    while (ms() < 60000 && first_frame < 0) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "the program ended before drawing\n");
            return 1;
        }
        if (!window && (window = find_window(display, title))) mapped = ms();
        if (window && drawn(display, *window)) first_frame = ms();
        if (first_frame < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long memory = resident_kib(child);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    if (first_frame < 0) {
        std::fprintf(stderr, "no drawn window within 60 s\n");
        return 1;
    }
    std::printf("%.1f %.1f %ld\n", mapped, first_frame, memory);
    return 0;
}
