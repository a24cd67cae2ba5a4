// The one settings record of both hub servers (TCPServer, AsyncTCPServer).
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

    // Event-loop server only (the threaded server does not use them).
    double heartbeat_interval_s = 5.0;     // seconds between heartbeat passes
    double client_ttl_s = 20.0;            // a connection without traffic for longer is closed
    int out_queue_max = 200;               // outbound queue of each connection, in messages (<= 0: no limit)
    bool compat_broadcast_for_v1 = true;   // protocol-1 slaves that follow no master get the default master's events
    bool resync = true;                    // "resync" in hub_caps: masters' snapshots kept and handed to slaves
};

}  // namespace kestrune
