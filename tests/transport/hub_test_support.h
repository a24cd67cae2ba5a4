// Fixtures for the hub transport tests: a raw peer on a loopback socket, messages as clients
// write them, and a port that refuses connections. Log lines, statuses and waiting with a
// deadline come from support/log_lines.h.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "support/closed_port.h"
#include "support/log_lines.h"
#include "transport/frame.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::testing {

using namespace std::chrono_literals;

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
    // The next frame's payload, as it came; nothing when the peer closed or nothing came.
    std::optional<std::string> recv_payload() {
        try {
            const std::string header = _recv_exact(*sock_, FRAME_HEADER_BYTES);
            const auto b = [&](int i) {
                return static_cast<std::size_t>(static_cast<unsigned char>(header[i]));
            };
            return _recv_exact(*sock_, (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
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

}  // namespace kestrune::testing
