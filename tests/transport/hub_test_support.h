// Fixtures for the hub transport tests: a raw peer on a loopback socket, messages as clients
// write them, and a port that refuses connections. Log lines, statuses and waiting with a
// deadline come from support/log_lines.h.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "support/log_lines.h"
#include "transport/frame.h"
#include "transport/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port on 127.0.0.1 that refuses every connection for the life of the object: a socket is
// bound to it (a port the system chose) and never listens. A connection to a port without a
// listener is refused (RST), and while the socket holds the port no other socket can bind it
// (it does not ask for address reuse) nor be given it as its own local port, so no test or
// process running alongside can start listening there, as it could on a port let go of.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw OSError("socket: " + std::string(std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd_);
            throw OSError("bind 127.0.0.1:0: " + why);
        }
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

}  // namespace kestrune::testing
