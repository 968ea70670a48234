// Written against XCB rather than Xlib: XCB reports protocol errors per connection as events,
// while Xlib routes them through one process-wide handler that the window toolkit resets to
// the default one, which ends the process. A paste requestor that vanishes mid-transfer must
// cost us one dropped transfer, not the program.
#include "platform/desktop/x11_clipboard.hpp"

#include <poll.h>
#include <sodium.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "util/text.hpp"

namespace kelvara::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

constexpr std::uint8_t kEventTypeMask = 0x7f;  // the top bit marks events sent by clients
constexpr char kHintValue[] = "secret";
// xcb copies requests that fit into this buffer of the connection before writing them.
constexpr std::size_t kXcbQueueSize = 16384;
constexpr std::size_t kChangePropertyHeader = 24;

enum class Encoding : std::uint8_t { Utf8, Latin1 };

// Latin-1 size of UTF-8 text, or nothing when a character lies beyond U+00FF.
std::optional<std::size_t> latin1_size(std::span<const std::uint8_t> text) {
    std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    std::size_t size = 0;
    bool fits = true;
    for_each_code_point(view, [&](char32_t c) {
        fits = fits && c <= 0xFF;
        ++size;
    });
    if (!fits) return std::nullopt;
    return size;
}

std::size_t encoded_size(Encoding encoding, std::span<const std::uint8_t> text) {
    return encoding == Encoding::Utf8 ? text.size() : latin1_size(text).value_or(0);
}

// A transfer of a large paste in pieces: the requestor deletes each piece to ask for the next.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    Encoding encoding;
    std::size_t source_offset = 0;
    Clock::time_point last_activity;
};

}  // namespace

struct X11ClipboardOwner::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, timestamp = XCB_NONE, utf8 = XCB_NONE,
               text_plain = XCB_NONE, hint = XCB_NONE, incr = XCB_NONE, time_probe = XCB_NONE, scrub = XCB_NONE;
    std::size_t max_property_bytes = 0;

    bool owned = false;
    xcb_timestamp_t owned_since = XCB_CURRENT_TIME;
    std::uint64_t generation = 0;
    std::vector<Transfer> transfers;
    std::deque<EventPtr> deferred;  // events that arrived while we waited for a time stamp
    std::vector<std::uint8_t> scratch;  // Latin-1 pieces; the used part is wiped after each use

    ~Impl() {
        if (conn) {
            if (window != XCB_NONE) xcb_destroy_window(conn, window);
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
    }

    bool broken() const { return xcb_connection_has_error(conn) != 0; }

    std::string connection_error() const {
        return "the connection to the X server was lost (error " + std::to_string(xcb_connection_has_error(conn)) + ")";
    }

    void put(xcb_window_t target_window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
             std::size_t count, const void* data) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, target_window, property, type, format,
                            static_cast<std::uint32_t>(count), data);
    }

    // Sends secret bytes as a property and overwrites xcb's copy in its output buffer: the
    // queue is flushed first, so the bytes sit at a known place, and a request of the same
    // size with zeros lands on exactly that place.
    void put_secret(xcb_window_t target_window, xcb_atom_t property, xcb_atom_t type, std::span<const std::uint8_t> bytes) {
        xcb_flush(conn);
        put(target_window, property, type, 8, bytes.size(), bytes.data());
        xcb_flush(conn);
        if (bytes.empty() || bytes.size() + kChangePropertyHeader > kXcbQueueSize) return;
        std::vector<std::uint8_t> zeros(bytes.size(), 0);
        put(window, scrub, XCB_ATOM_STRING, 8, zeros.size(), zeros.data());
        xcb_delete_property(conn, window, scrub);
        xcb_flush(conn);
    }

    // Writes up to `limit` encoded bytes of `text` from `offset` and returns how much of the
    // source they used.
    std::size_t put_piece(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, Encoding encoding,
                          std::span<const std::uint8_t> text, std::size_t offset, std::size_t limit) {
        if (encoding == Encoding::Utf8) {
            const std::size_t n = std::min(limit, text.size() - offset);
            put_secret(requestor, property, type, text.subspan(offset, n));
            return n;
        }
        const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
        scratch.clear();
        scratch.reserve(std::min(limit, text.size() - offset));
        std::size_t at = offset;
        while (at < view.size() && scratch.size() < limit)
            scratch.push_back(static_cast<std::uint8_t>(decode_utf8_at(view, at)));
        put_secret(requestor, property, type, scratch);
        sodium_memzero(scratch.data(), scratch.size());
        scratch.clear();
        return at - offset;
    }

    void select_property_events(xcb_window_t target_window, bool on) {
        // Structure events tell us when the requestor window is destroyed: X reuses the ids
        // of a client that is gone, and a new paste must not continue a dead transfer.
        const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
        xcb_change_window_attributes(conn, target_window, XCB_CW_EVENT_MASK, &mask);
    }

    void drop_transfer(std::vector<Transfer>::iterator it) {
        const xcb_window_t requestor = it->requestor;
        transfers.erase(it);
        const bool still_used = std::any_of(transfers.begin(), transfers.end(),
                                            [&](const Transfer& t) { return t.requestor == requestor; });
        if (!still_used) select_property_events(requestor, false);
    }

    void forget_window(xcb_window_t gone) {
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == gone; });
    }

    void drop_all_transfers() {
        while (!transfers.empty()) drop_transfer(transfers.begin());
    }

    // Large content: announce the size with INCR and send pieces as the requestor asks.
    bool start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, Encoding encoding, std::size_t size) {
        // A new request into the same property replaces what was going on there.
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
        if (transfers.size() >= kMaxTransfers) return false;
        select_property_events(requestor, true);
        const auto announced = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        put(requestor, property, incr, 32, 1, &announced);
        transfers.push_back({requestor, property, type, encoding, 0, Clock::now()});
        return true;
    }

    bool send_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, Encoding encoding,
                   std::span<const std::uint8_t> text) {
        const std::size_t size = encoded_size(encoding, text);
        if (size > max_property_bytes) return start_transfer(requestor, property, type, encoding, size);
        put_piece(requestor, property, type, encoding, text, 0, size);
        return true;
    }

    bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target, std::span<const std::uint8_t> text) {
        const bool latin1 = latin1_size(text).has_value();
        if (target == targets) {
            std::vector<xcb_atom_t> offered{targets, timestamp, utf8, text_plain, hint};
            if (latin1) offered.push_back(XCB_ATOM_STRING);
            put(requestor, property, XCB_ATOM_ATOM, 32, offered.size(), offered.data());
            return true;
        }
        if (target == timestamp) {
            put(requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_since);
            return true;
        }
        if (target == hint) {
            put(requestor, property, hint, 8, std::strlen(kHintValue), kHintValue);
            return true;
        }
        if (target == utf8 || target == text_plain) return send_text(requestor, property, target, Encoding::Utf8, text);
        if (target == XCB_ATOM_STRING && latin1) return send_text(requestor, property, target, Encoding::Latin1, text);
        return false;
    }

    void on_selection_request(const xcb_selection_request_event_t& request, std::span<const std::uint8_t> text) {
        // Obsolete requestors name no property; ICCCM says to use the target then.
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        // A request stamped before we took the selection asks for content we no longer have.
        const bool current = request.time == XCB_CURRENT_TIME ||
                             static_cast<std::int32_t>(request.time - owned_since) >= 0;
        const bool ok = owned && current && request.selection == clipboard && request.owner == window &&
                        answer(request.requestor, property, request.target, text);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = ok ? property : XCB_NONE;
        xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    }

    void on_property_deleted(const xcb_property_notify_event_t& event, std::span<const std::uint8_t> text) {
        const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (it == transfers.end()) return;
        const std::size_t limit = std::min(kIncrChunkSize, max_property_bytes);
        if (it->source_offset >= text.size()) {
            put(it->requestor, it->property, it->type, 8, 0, nullptr);  // the empty piece ends it
            drop_transfer(it);
            return;
        }
        it->source_offset += put_piece(it->requestor, it->property, it->type, it->encoding, text, it->source_offset, limit);
        it->last_activity = Clock::now();
    }

    void handle(const xcb_generic_event_t& event, std::span<const std::uint8_t> text) {
        switch (event.response_type & kEventTypeMask) {
            case 0: {  // a protocol error, most often a requestor window that is gone
                forget_window(reinterpret_cast<const xcb_generic_error_t&>(event).resource_id);
                break;
            }
            case XCB_DESTROY_NOTIFY:
                forget_window(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
                break;
            case XCB_SELECTION_REQUEST:
                on_selection_request(reinterpret_cast<const xcb_selection_request_event_t&>(event), text);
                break;
            case XCB_SELECTION_CLEAR: {
                const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
                // A clear stamped before our latest take belongs to an earlier ownership: it
                // can wait in `deferred` while we take the clipboard back for a new copy.
                const bool stale = static_cast<std::int32_t>(clear.time - owned_since) < 0;
                if (clear.selection == clipboard && clear.owner == window && !stale) {
                    owned = false;  // another client's data now: never touched by us
                    drop_all_transfers();
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                if (property.state == XCB_PROPERTY_DELETE && property.window != window) on_property_deleted(property, text);
                break;
            }
            default: break;
        }
    }

    std::optional<xcb_timestamp_t> server_time() {
        // ICCCM: take the time of a property change on our own window instead of CurrentTime.
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, time_probe, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(conn);
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!broken()) {
            EventPtr event(xcb_poll_for_event(conn));
            if (!event) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return std::nullopt;
                pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
                continue;
            }
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if ((event->response_type & kEventTypeMask) == XCB_PROPERTY_NOTIFY && notify->window == window &&
                notify->atom == time_probe)
                return notify->time;
            deferred.push_back(std::move(event));
        }
        return std::nullopt;
    }

    std::optional<xcb_window_t> current_owner() {
        xcb_generic_error_t* error = nullptr;
        std::unique_ptr<xcb_get_selection_owner_reply_t, FreeDeleter> reply(
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), &error));
        std::free(error);
        if (!reply) return std::nullopt;
        return reply->owner;
    }
};

std::expected<std::unique_ptr<X11ClipboardOwner>, ClipboardFault> X11ClipboardOwner::open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    int screen_number = 0;
    impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (impl->broken()) return std::unexpected(ClipboardFault{ClipboardFailure::NotSupported, {}});

    const xcb_setup_t* setup = xcb_get_setup(impl->conn);
    auto roots = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return std::unexpected(ClipboardFault{ClipboardFailure::NotSupported, {}});
    // Without BIG-REQUESTS a request holds at most this much; larger pastes use INCR.
    impl->max_property_bytes = std::size_t{setup->maximum_request_length} * 4 - 64;

    impl->window = xcb_generate_id(impl->conn);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_generic_error_t* error = xcb_request_check(
        impl->conn, xcb_create_window_checked(impl->conn, XCB_COPY_FROM_PARENT, impl->window, roots.data->root, 0, 0, 1,
                                              1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                              XCB_CW_EVENT_MASK, &events));
    if (error) {
        const int code = error->error_code;
        std::free(error);
        impl->window = XCB_NONE;
        return std::unexpected(ClipboardFault{ClipboardFailure::Unknown,
                                              "the X server refused the window (error " + std::to_string(code) + ")"});
    }

    const std::array<std::pair<const char*, xcb_atom_t*>, 9> names{{
        {"CLIPBOARD", &impl->clipboard},
        {"TARGETS", &impl->targets},
        {"TIMESTAMP", &impl->timestamp},
        {"UTF8_STRING", &impl->utf8},
        {"text/plain;charset=utf-8", &impl->text_plain},
        {"x-kde-passwordManagerHint", &impl->hint},
        {"INCR", &impl->incr},
        {"KELVARA_TIME_PROBE", &impl->time_probe},
        {"KELVARA_SCRUB", &impl->scrub},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(impl->conn, 0, static_cast<std::uint16_t>(std::strlen(names[i].first)), names[i].first);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(xcb_intern_atom_reply(impl->conn, cookies[i], nullptr));
        if (!reply) return std::unexpected(ClipboardFault{ClipboardFailure::Unknown, impl->connection_error()});
        *names[i].second = reply->atom;
    }
    return std::unique_ptr<X11ClipboardOwner>(new X11ClipboardOwner(std::move(impl)));
}

X11ClipboardOwner::X11ClipboardOwner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ClipboardOwner::~X11ClipboardOwner() = default;

std::expected<std::uint64_t, ClipboardFault> X11ClipboardOwner::take_ownership() {
    Impl& x = *impl_;
    if (x.broken()) return std::unexpected(ClipboardFault{ClipboardFailure::Unknown, x.connection_error()});
    const auto time = x.server_time();
    if (!time) return std::unexpected(ClipboardFault{ClipboardFailure::Unknown, "the X server sent no time stamp"});
    // Transfers of the previous content cannot go on with the new one.
    x.drop_all_transfers();
    xcb_set_selection_owner(x.conn, x.window, x.clipboard, *time);
    const auto owner = x.current_owner();
    if (!owner) return std::unexpected(ClipboardFault{ClipboardFailure::Unknown, x.connection_error()});
    if (*owner != x.window) {
        x.owned = false;
        return std::unexpected(ClipboardFault{ClipboardFailure::Occupied, {}});
    }
    x.owned = true;
    x.owned_since = *time;
    return ++x.generation;
}

bool X11ClipboardOwner::serve(std::span<const std::uint8_t> text) {
    Impl& x = *impl_;
    while (!x.deferred.empty()) {
        EventPtr event = std::move(x.deferred.front());
        x.deferred.pop_front();
        x.handle(*event, text);
    }
    while (EventPtr event{xcb_poll_for_event(x.conn)}) x.handle(*event, text);
    const auto now = Clock::now();
    for (auto it = x.transfers.begin(); it != x.transfers.end();) {
        if (now - it->last_activity < kTransferStall) {
            ++it;
            continue;
        }
        x.drop_transfer(it);
        it = x.transfers.begin();
    }
    xcb_flush(x.conn);
    if (x.broken()) x.owned = false;  // the server forgets a dead connection's selections
    return x.owned;
}

bool X11ClipboardOwner::clear_if_ours(std::uint64_t generation) {
    Impl& x = *impl_;
    if (!x.owned || x.generation != generation) return true;
    auto owner = x.current_owner();
    if (owner && *owner == x.window) {
        xcb_set_selection_owner(x.conn, XCB_NONE, x.clipboard, x.owned_since);
        owner = x.current_owner();
    }
    // Without an answer try again, unless the connection is dead: the server then forgets
    // its selections by itself.
    if ((!owner || *owner == x.window) && !x.broken()) return false;
    x.owned = false;
    x.drop_all_transfers();
    xcb_flush(x.conn);
    return true;
}

void X11ClipboardOwner::wait(std::chrono::milliseconds timeout) {
    Impl& x = *impl_;
    if (!x.deferred.empty() || x.broken()) return;
    if (EventPtr queued{xcb_poll_for_queued_event(x.conn)}) {
        x.deferred.push_back(std::move(queued));
        return;
    }
    pollfd fd{xcb_get_file_descriptor(x.conn), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(timeout.count()));
}

bool X11ClipboardOwner::owns() const { return impl_->owned; }

bool X11ClipboardOwner::transfer_pending() const { return !impl_->transfers.empty(); }

}  // namespace kelvara::platform
