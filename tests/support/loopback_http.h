// A small HTTP/1.1 server on loopback for the metrics tests of the Windows build, which has no
// compiled cpp-httplib: the part of cpp-httplib's server that those tests use (handlers by
// method and path pattern, requests with headers and body, one connection per request), over
// blocking asio sockets. Each connection is served on a thread of its own.
#pragma once

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testing::http {

// Case-insensitive ordering of header names, so find("Content-Length") matches whatever
// capitalisation the client sends.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};
using Headers = std::multimap<std::string, std::string, NoCase>;

struct Request {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type;
    void set_content(const std::string& text, const std::string& type) {
        body = text;
        content_type = type;
    }
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes are added with Get and Post before serving starts, because connection threads read
// routes_ without taking the lock.
class Server {
public:
    Server() = default;
    // stop only sets the flag that the accept loop polls; the join then waits for connection
    // threads that are still serving.
    ~Server() {
        stop();
        join_connections();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A pattern must match the whole path, without the query string; the first route added that
    // matches wins.
    void Get(const std::string& pattern, Handler h) { routes_.push_back({"GET", std::regex(pattern), std::move(h)}); }
    void Post(const std::string& pattern, Handler h) { routes_.push_back({"POST", std::regex(pattern), std::move(h)}); }

    // Binds a port the system chooses on `host` and listens; returns the port.
    int bind_to_any_port(const std::string& host) {
        // Port 0 lets the system choose a port, which is read back from the acceptor.
        const asio::ip::tcp::endpoint ep(asio::ip::make_address(host), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        // Non-blocking accept lets the serving loop wake every 2 ms and notice stop().
        acceptor_.non_blocking(true);
        return acceptor_.local_endpoint().port();
    }

    // Serves until stop(); returns once the connections in progress are done.
    bool listen_after_bind() {
        while (!stopped_.load()) {
            asio::error_code ec;
            asio::ip::tcp::socket s = acceptor_.accept(ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // Any other accept error ends serving.
            if (ec) break;
            std::lock_guard lock(mutex_);
            // Each accepted connection is served on its own thread, kept in connections_ so it can
            // be joined later.
            connections_.emplace_back([this, sock = std::make_shared<asio::ip::tcp::socket>(std::move(s))] {
                serve(*sock);
            });
        }
        join_connections();
        return true;
    }

    void stop() { stopped_.store(true); }

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 204: return "No Content";
            case 302: return "Found";
            case 404: return "Not Found";
            case 422: return "Unprocessable Entity";
            case 500: return "Internal Server Error";
            default: return "Status";
        }
    }

    void serve(asio::ip::tcp::socket& s) {
        // The reads below are meant to block, so the socket is put into blocking mode.
        s.non_blocking(false);
        asio::error_code ec;
        std::string head;
        // read_until may read past the blank line: end counts the bytes up to and including
        // "\r\n\r\n", and the bytes after it are the start of the body, kept in rest.
        const std::size_t end = asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (ec) return;
        std::string rest = head.substr(end);
        head.resize(end);
        Request req;
        // The request line is split at its first two spaces; "GET /metrics?x=1 HTTP/1.1" gives
        // method GET and, once the query is cut, path /metrics.
        std::size_t at = head.find("\r\n");
        const std::string line = head.substr(0, at);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (const auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
        // Each header runs from just after one "\r\n" to the next; an empty line ends the loop, a
        // line without a colon is skipped, and leading spaces are trimmed from the value.
        while (at + 2 < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string h = head.substr(at + 2, next - at - 2);
            at = next;
            if (h.empty()) break;
            const auto colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            req.headers.emplace(h.substr(0, colon), value);
        }
        std::size_t length = 0;
        // Without Content-Length the body is empty.
        if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) length = std::stoul(it->second);
        // Reads only the part of the body still missing: a length of 10 with 4 bytes already in
        // rest reads 6 more.
        if (rest.size() < length) {
            const std::size_t have = rest.size();
            rest.resize(length);
            asio::read(s, asio::buffer(rest.data() + have, length - have), ec);
            if (ec) return;
        }
        req.body = rest.substr(0, length);
        Response res;
        const Route* route = nullptr;
        for (const Route& r : routes_) {
            if (r.method == req.method && std::regex_match(req.path, r.pattern)) {
                route = &r;
                break;
            }
        }
        if (route != nullptr) {
            route->handler(req, res);
        } else {
            // A request with no matching method and path gets 404 and an empty body.
            res.status = 404;
        }
        // An exact Content-Length together with Connection: close keeps each connection to a
        // single request.
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
        if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
        asio::write(s, asio::buffer(out), ec);
        // Closing the send side marks the end of the response; the loop below then drains the
        // socket until the client closes it or a read fails.
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // Let the client read to the end before the socket goes.
        char sink[256];
        while (!ec) s.read_some(asio::buffer(sink), ec);
    }

    // Threads are swapped out under the lock and joined outside it, so the lock is never held
    // while joining.
    void join_connections() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex_);
            done.swap(connections_);
        }
        for (auto& t : done) {
            if (t.joinable()) t.join();
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::vector<Route> routes_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace kestrune::testing::http
