#include "updates/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "util/text.hpp"

namespace kelvara {
namespace {

struct Transfer {
    const HttpsRequest* request = nullptr;
    const std::function<UpdateResult<void>(std::span<const std::uint8_t>)>* sink = nullptr;
    int status = 0;
    std::optional<std::uint64_t> content_length;
    bool content_range = false;
    bool foreign_encoding = false;
    bool headers_checked = false;
    std::uint64_t received = 0;
    std::optional<UpdateError> error;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The rules every answer must meet before its body counts.
std::optional<UpdateError> check_headers(const Transfer& t) {
    if (t.status != 200 || t.content_range || t.foreign_encoding) return UpdateError{UpdateFailure::BadResponse, {}};
    if (t.content_length) {
        if (*t.content_length > t.request->limit) return UpdateError{UpdateFailure::DownloadTooLarge, {}};
        if (t.request->expected_length && *t.content_length != *t.request->expected_length)
            return UpdateError{UpdateFailure::Mismatch, {}};
    }
    return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    const std::string_view value = trimmed(line);
    if (line.starts_with("HTTP/")) {
        // A new answer (after an interim 1xx one) starts over.
        const auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        Transfer fresh;
        fresh.request = t.request;
        fresh.sink = t.sink;
        fresh.status = status;
        t = std::move(fresh);
        return size * count;
    }
    if (value.empty()) {
        if (t.status >= 100 && t.status < 200) return size * count;
        t.headers_checked = true;
        if (auto fault = check_headers(t)) {
            t.error = std::move(fault);
            return 0;
        }
        return size * count;
    }
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return size * count;
    const std::string name = ascii_lower(value.substr(0, colon));
    const std::string_view field = trimmed(value.substr(colon + 1));
    if (name == "content-length") {
        std::uint64_t length = 0;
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
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.headers_checked) {
        t.error = UpdateError{UpdateFailure::BadResponse, {}};
        return 0;
    }
    if (n > t.request->limit - t.received) {
        t.error = UpdateError{UpdateFailure::DownloadTooLarge, {}};
        return 0;
    }
    t.received += n;
    if (auto taken = (*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n)); !taken) {
        t.error = taken.error();
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.request->cancel && t.request->cancel->load() ? 1 : 0;
}

std::string transport_detail(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return "Servername konnte nicht aufgelöst werden";
        case CURLE_COULDNT_CONNECT: return "Server nicht erreichbar";
        case CURLE_OPERATION_TIMEDOUT: return "Zeitlimit überschritten";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR: return "sichere Verbindung nicht möglich (TLS)";
        case CURLE_ABORTED_BY_CALLBACK: return "abgebrochen";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return "Verbindung vorzeitig beendet";
        default: return curl_easy_strerror(code);
    }
}

long whole_seconds(std::chrono::milliseconds ms) {
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

UpdateResult<void> https_get(const HttpsRequest& request,
                             const std::function<UpdateResult<void>(std::span<const std::uint8_t>)>& sink) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!request.url.starts_with("https://")) return update_fail(UpdateFailure::Connection, "nur HTTPS ist erlaubt");

    CURL* curl = curl_easy_init();
    if (!curl) return update_fail(UpdateFailure::Connection, "HTTPS-Client nicht verfügbar");
    Transfer t;
    t.request = &request;
    t.sink = &sink;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUpdaterUserAgent);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds(request.read_timeout));
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const bool same_address = effective && request.url == effective;
    curl_easy_cleanup(curl);

    if (t.error) return std::unexpected(*t.error);
    if (code == CURLE_OPERATION_TIMEDOUT) return update_fail(request.timeout_failure, transport_detail(code));
    if (code != CURLE_OK) return update_fail(UpdateFailure::Connection, transport_detail(code));
    if (!same_address || !t.headers_checked) return update_fail(UpdateFailure::BadResponse);
    if (auto fault = check_headers(t)) return std::unexpected(*fault);
    return {};
}

}  // namespace kelvara
