/*
 * Performs one HTTP exchange through libcurl's easy interface. Each call makes a new handle and
 * registers three callbacks that share one Exchange record on the stack: on_body appends to the
 * answer up to the size limit, on_header keeps the last status line's reason, and on_progress
 * enforces the idle time-out. After curl_easy_perform, the outcome is built from libcurl's result
 * code and the Exchange flags. Any std::exception becomes an error text instead of escaping.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace kestrune {

namespace {

// Seconds since the epoch as a double, used only to measure idle time between progress calls.
double wall_clock_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void curl_global() {
    // curl_global_init must run before other libcurl use and is not thread-safe. call_once runs it
    // exactly once, even when the first exchanges start on several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-exchange state reached by every callback through its user pointer. It lives on
// http_exchange's stack, so it outlives curl_easy_perform.
struct Exchange {
    HttpAnswer* answer = nullptr;
    std::size_t max_bytes = 0;
    bool too_large = false;
    double timeout = 2.5;
    double last_activity = 0;
    // -1 never equals a byte count, so the first progress call always counts as activity.
    curl_off_t last_now = -1, last_up = -1;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t bytes = size * n;
    // Returning fewer bytes than given makes libcurl abort with a write error, and too_large tells
    // that case apart afterwards. Example: with a limit of 8 and 6 bytes held, a chunk of 4 makes
    // 10 > 8, so the transfer aborts.
    if (ex->answer->body.size() + bytes > ex->max_bytes) {
        ex->too_large = true;
        return 0;
    }
    ex->answer->body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string line(data, size * n);
    // "HTTP/1.1 422 Unprocessable Entity\r\n": every status line, the last one counts.
    if (line.rfind("HTTP/", 0) == 0) {
        std::string& reason = ex->answer->reason;
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        reason.clear();
        // A status line with no second space, such as "HTTP/1.1 200\r\n", leaves the reason empty.
        if (sp2 != std::string::npos) {
            reason = line.substr(sp2 + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
        }
    }
    // Returning the full size lets libcurl continue; any other value would abort the transfer.
    return size * n;
}

// The time-out bounds each wait for data, not the whole exchange: abort only after
// `timeout` seconds without a byte moving either way.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    const double now = wall_clock_s();
    // A change in either count is activity and restarts the idle clock.
    if (dlnow != ex->last_now || ulnow != ex->last_up) {
        ex->last_now = dlnow;
        ex->last_up = ulnow;
        ex->last_activity = now;
        return 0;
    }
    // A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, which is reported as "timed out".
    // Example: with a 2.5 s timeout and the last byte at 10.0, a call at 12.6 aborts.
    return now - ex->last_activity > ex->timeout ? 1 : 0;
}

}  // namespace

HttpAnswer http_exchange(const HttpRequest& request) {
    HttpAnswer answer;
    try {
        curl_global();
        // The unique_ptr with curl_easy_cleanup frees the handle on every return and throw.
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) {
            answer.error = "cannot create an HTTP request";
            return answer;
        }
        struct curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            headers = curl_slist_append(headers, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
        }
        // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" for bodies, so the
        // body goes out without waiting for the server's go-ahead.
        headers = curl_slist_append(headers, "Expect:");
        // The list must stay alive until curl_easy_perform returns; the guard frees it after that,
        // on any exit.
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);

        Exchange ex;
        ex.answer = &answer;
        ex.max_bytes = request.max_answer_bytes;
        ex.timeout = request.timeout_s;
        // Starting the clock now makes connection set-up count toward the first idle wait.
        ex.last_activity = wall_clock_s();
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        // CUSTOMREQUEST puts the method text on the request line as given, whatever method libcurl
        // would otherwise choose.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            // POSTFIELDS does not copy the body, so it relies on request outliving
            // curl_easy_perform. The explicit size means strlen is not used and embedded zero
            // bytes are sent.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        } else if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when
        // exchanges run on several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Together with FRESH_CONNECT, this gives each exchange a connection of its own that is
        // never reused.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Kept at 1 ms or more, because 0 ms would make libcurl use its default connect timeout.
        // For example, 2.5 s becomes 2500 ms.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, request.timeout_s * 1000.0)));
        // Progress callbacks are off by default; turning them on is what lets on_progress run at
        // all.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        // On failure, libcurl writes a detailed message here, which is preferred below over the
        // generic text for the code.
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            // A failed transfer may have left part of the body, so it is dropped and callers never
            // see a partial body.
            answer.body.clear();
            // too_large is checked first, because that abort comes back as a write error whose
            // text would hide the real cause.
            if (ex.too_large) {
                answer.error = "answer body larger than " + std::to_string(request.max_answer_bytes) + " bytes";
            } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
                answer.error = "timed out";
            } else {
                answer.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            }
            return answer;
        }
        answer.answered = true;
        // Any status counts as an answer; 4xx and 5xx are left for the caller to judge.
        answer.status = static_cast<int>(status);
        return answer;
    } catch (const std::exception& e) {
        // Resetting the whole answer discards anything the callbacks had already filled in.
        answer = HttpAnswer{};
        answer.error = e.what();
        return answer;
    }
}

}  // namespace kestrune
