// Ports outside the TCP range never reach the resolver, which would take them modulo 65536
// and dial (or bind) a port nobody asked for.
#include "core/errors.h"
#include "transport/socket.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(SocketPorts, OutOfRangePortsAreRefusedBeforeAnyDial) {
    auto l = Listener::listen("127.0.0.1", 0);
    const int port = l->local_port();
    // port + 65536 is the listener's port modulo 65536: without the check it would connect.
    for (const int bad : {port + 65536, 0, -1, 65536}) {
        SCOPED_TRACE(bad);
        try {
            Socket::connect("127.0.0.1", bad, 2.0);
            FAIL() << "connected";
        } catch (const OSError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid port " + std::to_string(bad) + ": must be from 1 to 65535");
        }
    }
    EXPECT_EQ(l->accept(0.05), nullptr) << "a connection arrived";
    EXPECT_THROW(Listener::listen("127.0.0.1", 65536 + port), OSError);
    EXPECT_THROW(Listener::listen("127.0.0.1", -1), OSError);
}

}  // namespace
}  // namespace kestrune
