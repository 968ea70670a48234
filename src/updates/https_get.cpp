/*
 * Performs one HTTPS GET and passes the body to the caller's sink piece by piece. All facts about
 * the answer gather in one Transfer: note_header fills it, check_headers judges it once the
 * headers are in, and the body handler counts against the limit. A handler that returns false
 * leaves its reason in the Transfer's error, which outranks whatever end the HTTPS client reports.
 */
#include "updates/https_get.hpp"

#include <charconv>

#include "util/text.hpp"

namespace kelvara {
namespace {

struct Transfer {
    const HttpsRequest* request = nullptr;
    int status = 0;
    std::optional<std::uint64_t> content_length;
    bool content_range = false;
    bool foreign_encoding = false;
    std::uint64_t received = 0;
    std::optional<UpdateError> error;
};

// The rules every answer must meet before its body counts.
std::optional<UpdateError> check_headers(const Transfer& t) {
    // A redirect fails here as well, since its status is not 200.
    if (t.status != 200 || t.content_range || t.foreign_encoding) return UpdateError{UpdateFailure::BadResponse, {}};
    if (t.content_length) {
        // The limit is tested before the expected length: with limit 100 and expected 80, a
        // declared 120 gives DownloadTooLarge and a declared 90 gives Mismatch.
        if (*t.content_length > t.request->limit) return UpdateError{UpdateFailure::DownloadTooLarge, {}};
        if (t.request->expected_length && *t.content_length != *t.request->expected_length)
            return UpdateError{UpdateFailure::Mismatch, {}};
    }
    return std::nullopt;
}

// Names are compared exactly as passed in, so they have to arrive in lower case.
void note_header(Transfer& t, std::string_view name, std::string_view field) {
    if (name == "content-length") {
        std::uint64_t length = 0;
        // The whole field must be digits: "12, 12" stops at the comma, an empty field has no
        // number, and a value beyond 64 bits is out of range. Each sets the flag that
        // check_headers turns into BadResponse.
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), length);
        // A length that is no number cannot be trusted to describe the body.
        if (ec != std::errc() || end != field.data() + field.size()) t.foreign_encoding = true;
        else t.content_length = length;
    } else if (name == "content-range") {
        t.content_range = true;
    } else if (name == "content-encoding") {
        if (ascii_lower(field) != "identity") t.foreign_encoding = true;
    } else if (name == "transfer-encoding") {
        if (ascii_lower(field) != "chunked" && ascii_lower(field) != "identity") t.foreign_encoding = true;
    }
}

}  // namespace

UpdateResult<void> https_get(const HttpsRequest& request,
                             const std::function<UpdateResult<void>(std::span<const std::uint8_t>)>& sink) {
    if (!request.url.starts_with("https://")) return update_fail(UpdateFailure::Connection, "nur HTTPS ist erlaubt");
    Transfer t;
    t.request = &request;
    // The handlers refer to locals of this function, so they must not be used after it returns.
    platform::HttpsHandlers handlers;
    handlers.header = [&](std::string_view name, std::string_view value) {
        note_header(t, name, value);
        return true;
    };
    handlers.headers_done = [&](int status) {
        t.status = status;
        t.error = check_headers(t);
        return !t.error;
    };
    handlers.body = [&](std::span<const std::uint8_t> chunk) {
        // Received never exceeds the limit, so the subtraction cannot wrap. With limit 100 and 90
        // received, a chunk of 10 passes and one of 11 is refused before the sink sees it.
        if (chunk.size() > request.limit - t.received) {
            t.error = UpdateError{UpdateFailure::DownloadTooLarge, {}};
            return false;
        }
        t.received += chunk.size();
        if (auto taken = sink(chunk); !taken) {
            t.error = taken.error();
            return false;
        }
        return true;
    };
    const platform::HttpsCall call{.url = request.url,
                                   .headers = {},
                                   .post_body = std::nullopt,
                                   .user_agent = kUpdaterUserAgent,
                                   .connect_timeout = request.connect_timeout,
                                   .total_timeout = request.total_timeout,
                                   .stall_timeout = request.read_timeout,
                                   .ca_file = request.ca_file};
    const auto outcome = platform::https_exchange(call, handlers, request.cancel);
    if (t.error) return std::unexpected(*t.error);
    switch (outcome.end) {
        case platform::HttpsEnd::Done: break;
        case platform::HttpsEnd::Stopped: return update_fail(UpdateFailure::BadResponse);
        case platform::HttpsEnd::Cancelled: return update_fail(UpdateFailure::Connection, "abgebrochen");
        case platform::HttpsEnd::TimedOut: return update_fail(request.timeout_failure, outcome.detail);
        case platform::HttpsEnd::Failed: return update_fail(UpdateFailure::Connection, outcome.detail);
    }
    // Checked again for an exchange that ended without headers_done: status is then still 0 and
    // the answer is refused.
    if (auto fault = check_headers(t)) return std::unexpected(*fault);
    return {};
}

}  // namespace kelvara
