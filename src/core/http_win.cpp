// The metrics client's HTTP exchange over WinHTTP, part of every Windows: certificates are
// checked against the system's store, proxies are the system's.
#include "core/http.h"

#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include "core/wide_text_win.h"

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

using win::to_utf8;
using win::to_wide;

// Closes the WinHTTP handle at scope exit. Session, connection and request are declared in that
// order, so they close in reverse, with the request first.
struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h != nullptr) WinHttpCloseHandle(h);
    }
};

// WinHTTP's words for its error codes (they live in winhttp.dll's message table).
std::string error_text(DWORD code) {
    // Wine's WinHTTP reports the socket's own time-out.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return "timed out";
    wchar_t* buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE
                                                                                  : FORMAT_MESSAGE_FROM_SYSTEM);
    const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    // n counts wide characters, not including the terminating null.
    if (n > 0 && buf != nullptr) text = to_utf8(std::wstring(buf, n));
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the buffer with LocalAlloc, so
    // LocalFree releases it.
    if (buf != nullptr) LocalFree(buf);
    // Trailing line breaks, spaces and full stops are trimmed so the text reads cleanly after
    // "WinHTTP error N: ".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    const std::string number = "WinHTTP error " + std::to_string(code);
    // A code with no message text gives "WinHTTP error N" alone.
    return text.empty() ? number : number + ": " + text;
}

// An unanswered HttpAnswer that carries only the error text.
HttpAnswer failed(DWORD code) {
    HttpAnswer a;
    a.error = error_text(code);
    return a;
}

}  // namespace

HttpAnswer http_exchange(const HttpRequest& request) {
    try {
        const std::wstring url = to_wide(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // With a null pointer and length -1, WinHttpCrackUrl points into url instead of copying.
        // host and path are therefore copied out while url is still alive.
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        // A URL that is empty or cannot be parsed fails here with the system's last error code.
        if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
            return failed(GetLastError());
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        InternetHandle session;
        session.h = WinHttpOpen(to_wide(request.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session.h == nullptr) return failed(GetLastError());
        // Set-up and each wait for data, as with the other platforms.
        const double ms = std::ceil(std::max(1.0, request.timeout_s * 1000.0));
        const int t = ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
        // The four limits are resolve, connect, send and receive, and each bounds one wait rather
        // than the whole exchange.
        WinHttpSetTimeouts(session.h, t, t, t, t);

        InternetHandle connection;
        connection.h = WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
        if (connection.h == nullptr) return failed(GetLastError());
        InternetHandle req;
        req.h = WinHttpOpenRequest(connection.h, to_wide(request.method).c_str(), path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (req.h == nullptr) return failed(GetLastError());
        // With redirects disabled, a redirect status comes back as the answer; with keep-alive
        // disabled, the connection is not kept after the exchange.
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        // The wait for the answer's head has a limit of its own (90 s unless set).
        DWORD head_limit = static_cast<DWORD>(t);
        // Without this option, a slow server could hold the wait for the answer's head well past
        // the receive timeout set above.
        WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_limit, sizeof head_limit);

        std::wstring headers;
        for (const auto& [name, value] : request.headers) {
            // A header with an empty value goes out as "Name:". The block is CRLF-separated, which
            // is the form WinHttpSendRequest expects.
            headers += to_wide(name) + L":" + (value.empty() ? L"" : L" " + to_wide(value)) + L"\r\n";
        }
        const std::string* body = request.body;
        const DWORD body_size = body ? static_cast<DWORD>(body->size()) : 0;
        // A header length of -1 means the block is null-terminated. The body is passed with the
        // send, as both the optional data and the total length, so no WinHttpWriteData call
        // follows. A null or empty body sends no data and a length of 0.
        if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
                                body_size, body_size, 0) ||
            !WinHttpReceiveResponse(req.h, nullptr)) {
            return failed(GetLastError());
        }

        HttpAnswer answer;
        DWORD status = 0;
        DWORD size = sizeof status;
        // Reads the status as a number directly; if it cannot be read, there is no answer to
        // report.
        if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return failed(GetLastError());
        }
        DWORD text_bytes = 0;
        // This first call, with no buffer, only learns the size in bytes; it fails for lack of a
        // buffer, so its result is not checked.
        WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                            &text_bytes, WINHTTP_NO_HEADER_INDEX);
        if (text_bytes > 0) {
            // The one extra character leaves room for the terminating null that WinHTTP writes.
            std::wstring reason(text_bytes / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason.data(),
                                    &text_bytes, WINHTTP_NO_HEADER_INDEX)) {
                // On success, text_bytes holds the length without the null, so this resize drops
                // it.
                reason.resize(text_bytes / sizeof(wchar_t));
                answer.reason = to_utf8(reason);
            }
        }
        // Reads until WinHTTP reports no more data available, which marks the end of the body.
        for (;;) {
            DWORD avail = 0;
            if (!WinHttpQueryDataAvailable(req.h, &avail)) return failed(GetLastError());
            if (avail == 0) break;
            // The limit is checked before reading, so the body never grows past it; a body that
            // would exceed the limit is discarded with an error.
            if (answer.body.size() + avail > request.max_answer_bytes) {
                HttpAnswer a;
                a.error = "answer body larger than " + std::to_string(request.max_answer_bytes) + " bytes";
                return a;
            }
            const std::size_t at = answer.body.size();
            answer.body.resize(at + avail);
            DWORD got = 0;
            // got can be smaller than avail, and the resize after the read trims the unused tail.
            if (!WinHttpReadData(req.h, answer.body.data() + at, avail, &got)) return failed(GetLastError());
            answer.body.resize(at + got);
        }
        answer.answered = true;
        answer.status = static_cast<int>(status);
        return answer;
    } catch (const std::exception& e) {
        HttpAnswer a;
        a.error = e.what();
        return a;
    }
}

}  // namespace kestrune
