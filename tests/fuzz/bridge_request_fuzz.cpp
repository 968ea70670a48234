// One request line as a bridge connection reads it: the checks before queueing, then the
// method run against a small vault, and the bytes read as an entry's web address.
#include <cstdint>
#include <string_view>
#include <variant>

#include "bridge/bridge_methods.hpp"
#include "bridge/ipc.hpp"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

const kelvara::VaultData& small_vault() {
    static const kelvara::VaultData vault = [] {
        kelvara::VaultData v;
        kelvara::Entry login;
        login.id = "e1";
        login.title = "Mail";
        login.username = "anna";
        login.url = "mail.example";
        login.password = *kelvara::ProtectedSecret::protect("pw");
        kelvara::Entry key;
        key.id = "e2";
        key.kind = kelvara::EntryKind::SshKey;
        key.url = "https://[::1]:8443/x";
        v.entries = {std::move(login), std::move(key)};
        return v;
    }();
    return vault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RequestCheck checked = check_bridge_request(bytes, kToken);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        if (*refusal != kBridgeBadTokenText && !refusal->starts_with("Ungültige Anfrage in Zeile ")) __builtin_trap();
    } else if (auto* request = std::get_if<WireRequest>(&checked)) {
        if (request->token.view() != kToken) __builtin_trap();
        if (request->method != "browser_fill") {
            auto answer = dispatch_bridge_method(&small_vault(), true, request->method, request->params);
            if (answer) wipe_json(*answer);
        }
        for (const std::size_t index : fill_candidates(&small_vault(), true, request->params))
            if (index >= small_vault().entries.size()) __builtin_trap();
    }
    if (auto origin = https_origin_of(bytes); origin && !origin->starts_with("https://")) __builtin_trap();
    return 0;
}
