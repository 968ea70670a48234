// What the browser writes to kelvara-mcp's standard input in native-messaging mode: a 4-byte
// length and a JSON request. The reply, if any, is one frame whose length says its size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "secrets/secret_wire.hpp"
#include "mcp/native_messaging.hpp"
#include "util/json.hpp"

namespace {

// The bridge answers with a login built from the request's origin, so the reply carries input.
kelvara::Result<kelvara::WipedBuffer> bridge(std::string_view method, const kelvara::json& params) {
    using namespace kelvara;
    if (method != "browser_fill") __builtin_trap();
    const auto& origin = params.at("origin").get_ref<const std::string&>();
    if (origin.size() % 3 == 0) return fail("Tresor ist gesperrt");
    return serialize_response(Response{true, json{{"username", origin}, {"password", "pw"}}, std::nullopt});
}

std::string run(std::string_view input) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) __builtin_trap();
    // Requests are at most 4 KiB plus the length: they fit the pipe without a reader.
    fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) __builtin_trap();
    close(in[1]);
    kelvara::mcp::run_native_messaging(in[0], out[1], bridge);
    close(in[0]);
    close(out[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    const std::string reply = run({reinterpret_cast<const char*>(data), size});
    if (reply.empty()) return 0;
    if (reply.size() < 4) __builtin_trap();
    const auto* head = reinterpret_cast<const std::uint8_t*>(reply.data());
    const std::uint32_t length = head[0] | (std::uint32_t{head[1]} << 8) | (std::uint32_t{head[2]} << 16) |
                                 (std::uint32_t{head[3]} << 24);
    if (length != reply.size() - 4 || length > kelvara::mcp::kNativeOutputLimit) __builtin_trap();
    const auto parsed = kelvara::parse_json(std::string_view(reply).substr(4));
    if (!parsed || !parsed->is_object() || !parsed->contains("ok")) __builtin_trap();
    return 0;
}
