#pragma once
// The browser side of kelvara-mcp: one autofill request in Chrome's native-messaging framing
// (4-byte little-endian length, then UTF-8 JSON), answered once.
#include <string_view>

#include "bridge_client/bridge_client.hpp"

namespace kelvara::mcp {

using client::BridgeCall;

// "chrome-extension://" + the companion extension's fixed id + "/".
inline constexpr std::string_view kExtensionOrigin = "chrome-extension://kfllfjpaoakhidgifilofmdjedelojmc/";
// The same extension's id in Firefox (browser_specific_settings.gecko.id of its manifest).
inline constexpr std::string_view kFirefoxExtensionId = "kelvara-autofill@orvens.de";
inline constexpr std::size_t kNativeInputLimit = 4'096;
inline constexpr std::size_t kNativeOutputLimit = 1'048'576;

enum class RunMode { Mcp, NativeMessaging, Refuse };
// Chromium passes the extension's origin first; Firefox passes the host manifest's path and then
// the extension's id. Either form with another extension gets nothing at all.
RunMode choose_mode(int argc, const char* const* argv);

// Reads one request, asks the bridge for "browser_fill" and writes one reply. Framing errors
// end silently.
void run_native_messaging(int input, int output, const BridgeCall& bridge);

}  // namespace kelvara::mcp
