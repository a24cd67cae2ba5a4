// Fixtures for the hub transport tests: a logger that keeps its lines, a recorder of status
// texts, waiting with a deadline, and a raw peer on a loopback socket.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/logger.h"
#include "transport/frame.h"
#include "transport/socket.h"

#include <spdlog/sinks/base_sink.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `timeout` has passed.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A thread-safe list of texts (log lines "LEVEL | message", or statuses).
class Lines {
public:
    void add(std::string line) {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::size_t count(const std::string& part) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    std::size_t count_exact(const std::string& line) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    bool wait_for(const std::string& part, std::size_t n = 1, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count(part) >= n; }, timeout);
    }
    bool wait_exact(const std::string& line, std::size_t n = 1, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count_exact(line) >= n; }, timeout);
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return lines_.size();
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto name = spdlog::level::to_string_view(msg.level);
        std::string level(name.data(), name.size());
        for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        lines_->add(level + " | " +
                    std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::shared_ptr<Lines> lines_;
};

// A logger of its own (not registered) whose lines land in `lines`.
inline Logger capture_logger(const std::shared_ptr<Lines>& lines, const std::string& name = "test") {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<CaptureSink>(lines));
    logger->set_level(spdlog::level::info);
    return logger;
}

// One end of a hub connection, driven by the test.
class Peer {
public:
    Peer(int port, double timeout_s = 5.0) : sock_(Socket::connect("127.0.0.1", port, timeout_s)) {
        sock_->set_timeout(timeout_s);
    }
    void send(const Json& msg) { send_frame(*sock_, msg); }
    void send_raw(const std::string& bytes) { sock_->send_all(bytes.data(), bytes.size()); }
    // The next message; nothing when the peer closed or nothing came within the time-out.
    std::optional<Json> recv() {
        try {
            return recv_frame(*sock_);
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    // The next message whose "event" is `event`, skipping others.
    std::optional<Json> recv_event(const std::string& event) {
        for (;;) {
            auto m = recv();
            if (!m || m->value("event", "") == event) return m;
        }
    }
    // The connection was closed by the other end (the next read sees its end).
    bool closed_by_peer() {
        char b;
        try {
            return sock_->recv_some(&b, 1) == 0;
        } catch (const Error&) {
            return false;
        }
    }
    void close() { sock_->close(); }
    Socket& socket() { return *sock_; }

private:
    std::shared_ptr<Socket> sock_;
};

// A message as a client writes it.
inline Json message(const std::string& event, Json payload = Json::object(), std::optional<std::string> msg_id = {}) {
    Json m = Json::object();
    m["version"] = 2;
    m["event"] = event;
    m["ts"] = "2024-01-01T00:00:00Z";
    if (msg_id) m["msg_id"] = *msg_id;
    m["source"] = "TEST";
    m["payload"] = std::move(payload);
    return m;
}

// A port on 127.0.0.1 where nothing listens (bound by the system, then released).
inline int closed_port() {
    auto l = Listener::listen("127.0.0.1", 0);
    const int port = l->local_port();
    return port;
}

}  // namespace kestrune::testing
