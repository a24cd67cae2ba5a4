// One HTTP exchange on a connection of its own, for the metrics client: libcurl on POSIX
// (http_posix.cpp), WinHTTP on Windows (http_win.cpp). http and https (certificate and host
// name checked against the system's trusted certificates); redirects are not followed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

struct HttpRequest {
    std::string method;  // upper case
    std::string url;     // http:// or https://
    // Sent as given, after the library's own; an empty value sends "Name:" with nothing after.
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* body = nullptr;  // sent when not null
    std::string user_agent;
    double timeout_s = 2.5;             // connection set-up and each wait for data
    std::size_t max_answer_bytes = 8 * 1024 * 1024;
};

struct HttpAnswer {
    bool answered = false;  // an HTTP answer came (any status)
    int status = 0;
    std::string reason;     // the status line's reason phrase
    std::string body;
    // Why there is no answer: "timed out", "answer body larger than N bytes", or the library's
    // words.
    std::string error;
};

// Never throws.
HttpAnswer http_exchange(const HttpRequest& request);

}  // namespace kestrune
