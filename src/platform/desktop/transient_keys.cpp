/*
 * Remembers which characters keycodes were briefly bound to, so that a key event can still be
 * translated after its binding has been replaced. `watch` opens a separate X connection,
 * subscribes to keymap changes and starts a thread that records new bindings. Callers consume the
 * records by keycode, oldest first, and `mutex_` guards the list between them and the thread.
 * Destruction wakes the thread through an eventfd and joins it.
 */
#include "platform/desktop/transient_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/thread_name.hpp"

namespace kelvara::platform {
namespace {

constexpr auto kBindingLifetime = std::chrono::seconds(3);
constexpr std::size_t kMaxBindings = 64;
// A layout switch rebinds most keys at once; a typing tool binds one or two.
constexpr int kMaxKeysPerChange = 4;

}  // namespace

struct TransientKeyBindings::Connection {
    Display* display = nullptr;
    // The event type the server assigned to XKB; all XKB events share it and are told apart by
    // `xkb_type`.
    int xkb_event = 0;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

// Latin-1 keysyms equal their code points, and those of the form 0x01000000 plus a code point
// carry it directly, so 0x010020AC gives U+20AC. Controls, surrogates, values past U+10FFFF and
// keysyms outside the table give nothing.
std::optional<char32_t> keysym_character(std::uint32_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
    if ((keysym & 0xFF000000u) == 0x01000000u) {
        const char32_t c = keysym & 0x00FFFFFFu;
        if (c >= 0x20 && c <= 0x10FFFF && !(c >= 0x7F && c <= 0x9F) && !(c >= 0xD800 && c <= 0xDFFF)) return c;
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::uint32_t, char32_t>, 9> kNamed{{
        {0x20AC, U'€'},  // EuroSign
        {0x0AA9, U'–'},  // endash
        {0x0AAA, U'—'},  // emdash
        {0x0AD0, U'‘'},  // leftsinglequotemark
        {0x0AD1, U'’'},  // rightsinglequotemark
        {0x0AD2, U'“'},  // leftdoublequotemark
        {0x0AD3, U'”'},  // rightdoublequotemark
        {0x0AFD, U'‚'},  // singlelowquotemark
        {0x0AFE, U'„'},  // doublelowquotemark
    }};
    for (const auto& [sym, c] : kNamed)
        if (sym == keysym) return c;
    return std::nullopt;
}

std::unique_ptr<TransientKeyBindings> TransientKeyBindings::watch(const std::string& display) {
    std::unique_ptr<TransientKeyBindings> self(new TransientKeyBindings());
    self->connection_ = std::make_unique<Connection>();
    Connection& c = *self->connection_;
    int major = XkbMajorVersion, minor = XkbMinorVersion, error = 0, reason = 0;
    c.display = XkbOpenDisplay(display.empty() ? nullptr : display.c_str(), &c.xkb_event, &error, &major, &minor, &reason);
    if (!c.display) return nullptr;
    if (!XkbSelectEventDetails(c.display, XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask)) return nullptr;
    // The round trip makes sure the server has processed the selection, so changes made after
    // `watch` returns are announced.
    XSync(c.display, False);
    self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->stop_fd_ < 0) return nullptr;
    try {
        // The raw pointer stays valid because the destructor joins the thread before any member
        // goes away.
        self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return self;
}

TransientKeyBindings::~TransientKeyBindings() {
    if (thread_.joinable()) {
        // An eventfd takes writes of eight bytes, hence the fixed-width type.
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TransientKeyBindings::run() {
    set_current_thread_name("klv-keymap");
    Display* display = connection_->display;
    for (;;) {
        // Xlib may already have read events into its own queue, which poll on the socket would not
        // show, so the queue is emptied before waiting.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != connection_->xkb_event) continue;
            auto& xkb = reinterpret_cast<XkbEvent&>(event);
            if (xkb.any.xkb_type != XkbMapNotify || !(xkb.map.changed & XkbKeySymsMask)) continue;
            // Xlib caches the keymap; without this refresh the lookup in `note` would return the
            // previous binding.
            XkbRefreshKeyboardMapping(&xkb.map);
            note(xkb.map.first_key_sym, xkb.map.num_key_syms);
        }
        pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
        if (waits[1].revents) return;
        if (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    }
}

// Right after the server announced the change, before the typing tool undoes it.
void TransientKeyBindings::note(int first_keycode, int count) {
    // Larger changes are ignored as a whole: four keys are recorded, five leave the list
    // untouched.
    if (count <= 0 || count > kMaxKeysPerChange) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (int keycode = first_keycode; keycode < first_keycode + count; ++keycode) {
        // Group 0, level 0: only the symbol produced without modifiers is recorded.
        const KeySym keysym = XkbKeycodeToKeysym(connection_->display, static_cast<KeyCode>(keycode), 0, 0);
        const auto character =
            keysym == NoSymbol ? std::nullopt : keysym_character(static_cast<std::uint32_t>(keysym));
        // The same binding announced again (xdotool rebinds for the release) is still one.
        const auto newest = std::ranges::find_if(bindings_.rbegin(), bindings_.rend(),
                                                 [&](const Binding& b) { return b.keycode == keycode; });
        // Announcing 'a' twice leaves one entry, while 'a', unbound, 'a' leaves two, the first of
        // them undone.
        if (newest != bindings_.rend() && !newest->undone && character == newest->character) continue;
        // Replaced bindings are marked and kept, because take_undone hands out only undone ones.
        for (Binding& earlier : bindings_)
            if (earlier.keycode == keycode) earlier.undone = true;
        // Appending keeps the list in time order, which the searches for the oldest entry and the
        // trimming below rely on.
        if (character) bindings_.push_back({keycode, *character, now});
    }
    while (bindings_.size() > kMaxBindings) bindings_.pop_front();
}

std::optional<char32_t> TransientKeyBindings::take_undone(int keycode) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::erase_if(bindings_, [&](const Binding& b) { return now - b.noted > kBindingLifetime; });
    const auto oldest = std::ranges::find(bindings_, keycode, &Binding::keycode);
    if (oldest == bindings_.end()) return std::nullopt;
    const Binding binding = *oldest;
    // The entry is used up even if it is still bound, so the next call for this keycode meets the
    // following binding.
    bindings_.erase(oldest);
    if (!binding.undone) return std::nullopt;  // still bound: the window's own lookup had it
    return binding.character;
}

// Uses up one binding as take_undone does, but reports nothing and does not purge expired ones.
void TransientKeyBindings::drop_oldest(int keycode) {
    std::lock_guard lock(mutex_);
    const auto oldest = std::ranges::find(bindings_, keycode, &Binding::keycode);
    if (oldest != bindings_.end()) bindings_.erase(oldest);
}

}  // namespace kelvara::platform
