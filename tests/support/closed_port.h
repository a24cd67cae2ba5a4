// A loopback port where nothing listens, for as long as the object lives.
#pragma once

#include "core/errors.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

namespace kestrune::testing {

// A port on 127.0.0.1 that refuses every connection for the life of the object: a socket is
// bound to it (a port the system chose) and never listens. A connection to a port without a
// listener is refused (RST), and while the socket holds the port no other socket can bind it
// (it does not ask for address reuse) nor be given it as its own local port, so no test or
// process running alongside can start listening there, as it could on a port let go of.
class ClosedPort {
  public:
    ClosedPort() : socket_(io_) {
        asio::error_code ec;
        socket_.open(asio::ip::tcp::v4(), ec);
        if (!ec) socket_.bind({asio::ip::address_v4::loopback(), 0}, ec);
        if (ec) throw OSError("bind 127.0.0.1:0: " + ec.message());
        port_ = socket_.local_endpoint().port();
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    int port_ = 0;
};

}  // namespace kestrune::testing
