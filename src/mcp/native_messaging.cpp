/*
 * Chooses how the program runs from its arguments and serves one browser message: a four-byte
 * length, then JSON. The message's origin goes to the bridge as browser_fill, and the login or an
 * error text comes back in the same framing. There is no loop, so a call handles a single message.
 * Malformed input ends it without a reply, while a failed bridge call is answered with ok false.
 */
#include "mcp/native_messaging.hpp"

#include <array>

#include "bridge_client/fd_io.hpp"
#include "secrets/secret_wire.hpp"

namespace kelvara::mcp {

using namespace client;

// Chrome passes the calling extension's origin as first argument; Firefox passes the path of the
// host manifest and then the extension id. A launch that looks like either but names another
// extension is refused rather than falling through to Mcp.
RunMode choose_mode(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return RunMode::Mcp;
    const std::string_view first = argv[1];
    if (first.starts_with("chrome-extension://"))
        return first == kExtensionOrigin ? RunMode::NativeMessaging : RunMode::Refuse;
    if (first.starts_with('/') && first.ends_with(".json"))
        return argc == 3 && argv[2] != nullptr && argv[2] == kFirefoxExtensionId ? RunMode::NativeMessaging
                                                                                  : RunMode::Refuse;
    return RunMode::Mcp;
}

void run_native_messaging(int input, int output, const BridgeCall& bridge) {
    std::array<std::uint8_t, 4> header{};
    if (!read_exact(input, header.data(), header.size())) return;
    // Lowest byte first: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300. The casts keep the shifts
    // unsigned, as a byte would otherwise be promoted to int.
    const std::uint32_t length = header[0] | (std::uint32_t{header[1]} << 8) | (std::uint32_t{header[2]} << 16) |
                                 (std::uint32_t{header[3]} << 24);
    // Checked before the buffer is allocated, so the sender's number cannot demand more than the
    // limit.
    if (length == 0 || length > kNativeInputLimit) return;
    WipedBuffer message(length);
    if (!read_exact(input, message.data(), length)) return;
    // read_exact wrote past the buffer's own bookkeeping, so the fill count is set by hand before
    // view() is used.
    message.set_filled(length);

    auto parsed = parse_json(message.view());
    if (!parsed || !parsed->is_object()) return;
    const auto origin = parsed->find("origin");
    if (origin == parsed->end() || !origin->is_string()) return;
    // Only the origin is passed on; other fields of the message are left behind.
    json params = json::object();
    params["origin"] = *origin;

    // The login goes from the response line straight into the reply; one over the output limit
    // gets no reply at all, as the browser would refuse it.
    constexpr std::string_view kHead = R"({"ok":true,"login":)";
    constexpr std::string_view kTail = R"(,"error":null})";
    WipedBuffer reply;
    reply.append(kHead);
    bool answered = false;
    std::string error;
    if (auto line = bridge("browser_fill", params)) {
        // Head and tail take 19 + 14 = 33 bytes, so a login that fits this limit also fits once
        // wrapped.
        const ResultFormat compact{-1, false, kNativeOutputLimit - kHead.size() - kTail.size()};
        auto reading = read_response(line->view(), compact, reply);
        line->clear();
        switch (reading.kind) {
            case ResponseReading::Kind::Result:
                reply.append(kTail);
                answered = true;
                break;
            case ResponseReading::Kind::TooLarge: return;
            case ResponseReading::Kind::Error: error = std::move(reading.error); break;
            case ResponseReading::Kind::Unreadable: error = kResponseUnreadableText; break;
        }
    } else {
        error = std::move(line.error());
    }
    if (!answered) {
        // The reply already holds the success head and perhaps part of a login, so it must be
        // emptied first.
        reply.clear();
        reply.append(R"({"ok":false,"login":null,"error":)");
        dump_json_into(reply, json(error));
        reply.push_back('}');
    }
    // The error text had no limit until now. The limit covers the JSON without its four-byte
    // prefix.
    if (reply.size() > kNativeOutputLimit) return;
    const auto size = static_cast<std::uint32_t>(reply.size());
    const std::array<char, 4> prefix{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                                     static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    WipedBuffer framed(reply.size() + 4);
    framed.append(prefix.data(), prefix.size());
    framed.append(reply.view());
    write_all(output, framed.view());
}

}  // namespace kelvara::mcp
