/*
 * Carries out one request to the desktop program over the loopback interface. bridge_call reads
 * port and token from the session file, connects, sends the request line and returns the raw
 * response line without judging its content. bridge_result_into runs such a call through a
 * replaceable function, interprets the line and turns each outcome into a Status with a text for
 * the user. Nothing is kept between calls, so a changed port or token takes effect with the next
 * one.
 */
#include "bridge_client/bridge_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "secrets/secret_wire.hpp"

namespace kelvara::client {
namespace {

// Owns one descriptor and closes it at the end of its scope. Copying is disabled because two
// owners would close the same number twice, perhaps hitting a descriptor opened in between. A
// negative value is allowed, so the result of open or socket can be wrapped first and checked
// afterwards.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Session {
    std::uint16_t port = 0;
    WipedBuffer token;
};

Result<WipedBuffer> read_session_file(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO planted in place of the file must not hang the client.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Whatever the reason for the failed open, the user is told that there is no session; errno is
    // not reported here.
    if (file.get() < 0) return fail(std::string(kNoSessionText));
    // The desktop program writes a regular file; anything else (a FIFO, a folder, a device) is
    // not its session, and reading it would only give a misleading system error.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail("Session-Datei konnte nicht gelesen werden: " + platform::os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kSessionNotRegularText));
    // One byte more than allowed tells an over-long file from one of exactly the limit.
    WipedBuffer content(kSessionFileLimit + 1);
    std::size_t filled = 0;
    // read may return less than asked for, so the loop goes on until end of file or until the
    // extra byte is filled. With the limit of 1024, a count of 1025 means the file is too long.
    while (filled < kSessionFileLimit + 1) {
        const ssize_t got = ::read(file.get(), content.data() + filled, kSessionFileLimit + 1 - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("Session-Datei konnte nicht gelesen werden: " + platform::os_error_text(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // The bytes were written directly into the storage, so the buffer has to be told how many are
    // valid before its content is used.
    content.set_filled(filled);
    if (filled > kSessionFileLimit) return fail("Session-Datei ist zu groß");
    return content;
}

Result<Session> parse_session(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return fail("Session-Datei unlesbar: " + parsed.error());
    json& root = *parsed;
    Session session;
    // Problems are noted instead of returned at once, so that each outcome after a successful
    // parse passes the single wipe of the tree below.
    std::string problem;
    if (!root.is_object()) {
        problem = "kein JSON-Objekt";
    } else if (const auto port = root.find("port");
               port == root.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65'535) {
        problem = "\"port\" fehlt oder ist keine Portnummer";
    } else if (const auto token = root.find("token"); token == root.end() || !token->is_string()) {
        problem = "\"token\" fehlt oder ist kein Text";
    } else {
        // The check above makes this narrowing lossless: 65535 passes, while 65536, -1, 80.5 and
        // the text "80" are rejected.
        session.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
        session.token = WipedBuffer::copy_of(token->get_ref<const std::string&>());
    }
    wipe_json(root);
    if (!problem.empty()) return fail("Session-Datei unlesbar: " + problem);
    return session;
}

}  // namespace

std::filesystem::path session_file_path() {
    const auto folder = platform::data_folder();
    return folder ? *folder / "mcp-session.json" : std::filesystem::path("mcp-session.json");
}

Result<WipedBuffer> bridge_call(const std::filesystem::path& session_file, std::string_view method, const json& params) {
    auto content = read_session_file(session_file);
    if (!content) return fail(content.error());
    auto session = parse_session(content->view());
    // Done before the result is checked, so the file's text is given up whether or not it parsed,
    // and before any waiting on the network.
    content->clear();
    if (!session) return fail(session.error());

    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return fail("Keine Verbindung zur App: " + platform::os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(session->port);
    // The host is fixed to loopback; the session file supplies just the port, so it cannot direct
    // the token to another machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return fail("Keine Verbindung zur App: " + platform::os_error_text(errno));

    // The token moves into the request, so session->token must not be used after this.
    WireRequest request{std::move(session->token), std::string(method), params};
    if (auto written = write_wire_line(socket.get(), request); !written) return fail(written.error());

    // The deadline and the limit cover the whole response line. What comes back still includes the
    // line feed, and an error reported by the bridge counts as success here.
    auto line = read_wire_line(socket.get(), kWireResponseLimit, kWireResponseTime);
    if (!line) return fail("Lesefehler: " + line.error());
    return std::move(*line);
}

Status bridge_result_into(const BridgeCall& bridge, std::string_view method, const json& params,
                          const ResultFormat& format, std::string_view too_large, WipedBuffer& out) {
    auto line = bridge(method, params);
    if (!line) return fail(std::move(line.error()));
    auto reading = read_response(line->view(), format, out);
    // The raw line is no longer needed once it has been read into `out` or `reading`, so it is
    // cleared before the outcome is looked at.
    line->clear();
    switch (reading.kind) {
        case ResponseReading::Kind::Result: return {};
        case ResponseReading::Kind::Error: return fail(std::move(reading.error));
        case ResponseReading::Kind::TooLarge: return fail(std::string(too_large));
        // Leaves the switch for the shared return below, which gives the text for an unreadable
        // response.
        case ResponseReading::Kind::Unreadable: break;
    }
    return fail(std::string(kResponseUnreadableText));
}

}  // namespace kelvara::client
