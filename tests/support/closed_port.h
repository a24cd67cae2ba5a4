// A loopback port where nothing listens, for as long as the object lives.
#pragma once

#include "core/errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrune::testing {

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
