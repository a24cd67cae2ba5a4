// The settings record shared by both hub servers (TCPServer, AsyncTCPServer).
#pragma once

#include "core/config.h"

#include <string>

namespace kestrune {

struct ServerConfig {
    std::string host = "0.0.0.0";     // IPv4 address to listen on; the default means every interface
    int port = DEFAULT_HUB_PORT;      // TCP port (5005)
    int max_clients = 200;            // most connections held at once
    double socket_timeout_s = 10.0;   // read and write time-out of every client connection
                                      // (the event-loop server does not use it)
};

}  // namespace kestrune
