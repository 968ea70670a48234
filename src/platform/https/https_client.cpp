/*
 * Performs one blocking HTTPS request on the calling thread and feeds the answer to the caller's
 * handlers as it arrives. https_exchange() configures an easy handle, drives it through a multi
 * handle, and then turns what happened into a single outcome. The libcurl callbacks run inside
 * that loop and share an Exchange with it, which records whether the headers are complete and
 * whether a handler stopped the transfer. A cancel object borrows the multi handle between attach
 * and detach, so another thread can wake the loop.
 */
#include "platform/https/https_client.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/text.hpp"

namespace kelvara::platform {

struct HttpsCancelAccess {
    static bool attach(HttpsCancel& cancel, CURLM* multi) { return cancel.attach(multi); }
    static void detach(HttpsCancel& cancel) { cancel.detach(); }
};

// The wakeup happens under the mutex, so detach() cannot return while it is in progress and the
// multi handle stays alive for it. Without an attached handle only the flag is set.
void HttpsCancel::fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool HttpsCancel::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

// A fire that came earlier had no handle to wake, so it is reported here and the exchange ends
// before the transfer is driven.
bool HttpsCancel::attach(void* multi_handle) {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    multi_ = multi_handle;
    return true;
}

void HttpsCancel::detach() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

namespace {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Lives on the stack of https_exchange(); libcurl holds a plain pointer to it, so it must stay in
// place until the transfer is over.
struct Exchange {
    CURL* easy = nullptr;
    const HttpsHandlers* handlers = nullptr;
    bool headers_done = false;
    bool stopped = false;  // a handler said so
};

// Returns a view into the same buffer, so inside a callback the result is valid only until that
// callback returns. Line ends are cut at the back only: " text/html\r\n" becomes "text/html".
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl passes one complete header line per call. Returning any count other than the given
// length aborts the transfer, which is how a handler's refusal takes effect.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line = trimmed(std::string_view(data, length));
    if (line.starts_with("HTTP/")) return length;
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // an interim answer; the real one follows
    bool go_on = true;
    // The blank line that closes a header block is empty after trimming.
    if (line.empty()) {
        exchange.headers_done = true;
        if (exchange.handlers->headers_done) go_on = exchange.handlers->headers_done(static_cast<int>(status));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && exchange.handlers->header) {
        // "Content-Type: text/html" reaches the handler as "content-type" and "text/html". A line
        // without a colon is skipped, and the exchange goes on.
        go_on = exchange.handlers->header(ascii_lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    // The flag lets https_exchange() tell a handler's refusal from a real transport error, since
    // libcurl reports both as a failed transfer.
    exchange.stopped = !go_on;
    return go_on ? length : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    // A body before the headers were complete is no answer to rely on.
    const bool go_on = exchange.headers_done && (!exchange.handlers->body ||
                                                 exchange.handlers->body({reinterpret_cast<const std::uint8_t*>(data), length}));
    exchange.stopped = !go_on;
    return go_on ? length : 0;
}

std::string transport_detail(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return "Servername konnte nicht aufgelöst werden";
        case CURLE_COULDNT_CONNECT: return "Server nicht erreichbar";
        case CURLE_OPERATION_TIMEDOUT: return "Zeitlimit überschritten";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR: return "sichere Verbindung nicht möglich (TLS)";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return "Verbindung vorzeitig beendet";
        default: return curl_easy_strerror(code);
    }
}

// Rounds up, because libcurl takes this limit in whole seconds and reads 0 as no limit: 1500 ms
// gives 2, 2000 ms gives 2, and 0 ms gives 1.
long whole_seconds(std::chrono::milliseconds ms) {
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

// Stops at the first option libcurl refuses, and the caller then gives up before sending anything.
// The header nodes, the post body and the exchange are kept as pointers, so they must outlive the
// transfer.
bool configure(CURL* e, const HttpsCall& call, curl_slist* headers, Exchange& exchange) {
    bool ok = curl_easy_setopt(e, CURLOPT_URL, call.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count())) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout.count())) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    if (ok && !call.user_agent.empty()) ok = curl_easy_setopt(e, CURLOPT_USERAGENT, call.user_agent.c_str()) == CURLE_OK;
    // Less than one byte per second, averaged over the given time, counts as a stall and ends in
    // the same timeout code as the other limits.
    if (ok && call.stall_timeout)
        ok = curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds(*call.stall_timeout)) == CURLE_OK;
    // The body is sent from the caller's memory, not copied.
    if (ok && call.post_body)
        ok = curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.post_body->data()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.post_body->size())) == CURLE_OK;
    // CAPATH is cleared too, since libcurl may have a default certificate folder that would be
    // consulted beside the given file.
    if (ok && !call.ca_file.empty())
        ok = curl_easy_setopt(e, CURLOPT_CAINFO, call.ca_file.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    return ok;
}

HttpsOutcome failed(std::string detail, bool headers_done = false) {
    return {HttpsEnd::Failed, headers_done, std::move(detail)};
}

}  // namespace

HttpsOutcome https_exchange(const HttpsCall& call, const HttpsHandlers& handlers, HttpsCancel* cancel) {
    static std::once_flag global_init;
    // libcurl's global setup must be complete before any handle is made; call_once also holds back
    // other threads that arrive meanwhile.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!call.url.starts_with("https://")) return failed("nur HTTPS ist erlaubt");
    // The multi handle is declared first so that it is destroyed last, after the easy handle.
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!multi || !easy) return failed("HTTPS-Client nicht verfügbar");

    // The header list is made of our own nodes over the caller's lines: libcurl copies nothing.
    std::vector<curl_slist> headers(call.headers.size());
    // The vector has its final size already, so the addresses stored in next stay valid. An empty
    // vector is passed on as a null list.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        headers[i].data = const_cast<char*>(call.headers[i]);
        headers[i].next = i + 1 < headers.size() ? &headers[i + 1] : nullptr;
    }
    Exchange exchange{easy.get(), &handlers};
    if (!configure(easy.get(), call, headers.empty() ? nullptr : headers.data(), exchange) ||
        curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
        return failed("HTTPS-Client nicht verfügbar");
    // From here until detach, fire() can reach the multi handle.
    if (cancel && !HttpsCancelAccess::attach(*cancel, multi.get())) {
        curl_multi_remove_handle(multi.get(), easy.get());
        return {HttpsEnd::Cancelled, false, {}};
    }
    bool loop_failed = false;
    // Each round moves the transfer on, running the callbacks, and then sleeps until there is
    // something to do. A fire between the check and the poll is not lost: the wakeup makes the
    // next poll return at once.
    for (int running = 1;;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            loop_failed = true;
            break;
        }
        if (running == 0 || (cancel && cancel->fired())) break;
        // libcurl shortens the wait to its own next deadline (the time limits among them).
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            loop_failed = true;
            break;
        }
    }
    // Every way out of the loop passes here, so the cancel object never keeps a pointer to a
    // destroyed handle.
    if (cancel) HttpsCancelAccess::detach(*cancel);
    CURLcode code = CURLE_OK;
    bool finished = false;
    int left = 0;
    // The transfer's own result comes only through this queue. After a cancel or a loop error
    // there may be no message, and finished stays false.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
            code = message->data.result;
            finished = true;
        }
    }
    // The string belongs to the easy handle, so it is compared now and only the answer is kept.
    char* effective = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    const bool same_address = effective && call.url == effective;
    curl_multi_remove_handle(multi.get(), easy.get());

    // The order decides which cause wins. A cancel beats even a completed answer, and a handler's
    // stop must come before the code checks, where it would look like a write error.
    if (cancel && cancel->fired()) return {HttpsEnd::Cancelled, exchange.headers_done, {}};
    if (exchange.stopped) return {HttpsEnd::Stopped, exchange.headers_done, {}};
    if (loop_failed || !finished) return failed("HTTPS-Client nicht verfügbar", exchange.headers_done);
    if (code == CURLE_OPERATION_TIMEDOUT) return {HttpsEnd::TimedOut, exchange.headers_done, transport_detail(code)};
    if (code != CURLE_OK) return failed(transport_detail(code), exchange.headers_done);
    // A transfer that libcurl calls successful still fails here if it ended at another address or
    // never completed a final header block.
    if (!same_address || !exchange.headers_done) return failed("unerwartete Antwort", exchange.headers_done);
    return {HttpsEnd::Done, true, {}};
}

}  // namespace kelvara::platform
