// TCPServer: the threaded hub. One accept thread and one thread per connection; one active
// master (the first connection to register as "MASTER"; later ones are "SECONDARY_MASTER");
// the active master's trading events go to every slave, every other message to every other
// connection; messages whose "msg_id" was seen in the last 30 s are dropped.
//
// Statuses: "listening {host}:{port}" (the configured host and the port bound, so port 0 shows
// the port the system chose) from start, "stopped" from stop, on the calling thread and outside
// every lock of the server (the handler may call bound_port or stop); a failure raised by
// on_status is swallowed. Log lines go to the given logger, else to the process-wide logger
// "TCPServer". What a received message does is decided by ThreadedRoom after the front shared
// with the event-loop server (transport/hub_front.h).
//
// Threading: every public operation may be called from any thread. `_clients_lock` guards the
// connection table, the registration metadata and the active master, and is held for every
// write to a client socket, so frames to one connection never interleave and one master's
// events reach each slave in order. A slave that stops reading holds every relay up for at most
// socket_timeout_s, then is dropped.
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "transport/frame.h"
#include "transport/server_config.h"
#include "transport/threaded_room.h"

#include <memory>
#include <optional>
#include <vector>

namespace kestrune {

namespace detail {
struct ServerState;
}

class TCPServer {
public:
    // Opens nothing and starts nothing.
    explicit TCPServer(ServerConfig cfg, StatusHandler on_status = {}, Logger logger = nullptr);

    // Stops the server if it is listening, then waits until its threads have ended (the accept
    // thread within its 1.0 s accept time-out; connection threads at once, as their sockets are
    // shut).
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Binds (host, port) with address reuse, listens, starts the accept thread, reports
    // "listening {host}:{bound port}" and logs "listening on {host}:{bound port}". A bind or listen failure
    // throws OSError, and then nothing runs and nothing is reported. Throws RuntimeError when
    // already listening.
    void start();

    // Sets the stop flag, closes the listening socket and every client socket, empties the
    // connection table, reports "stopped" and logs "server stopped". Returns without waiting for
    // any thread; each connection's thread removes its metadata (and the active master) as it
    // ends.
    void stop();

    // The addresses of the connections held, in acceptance order.
    std::vector<ClientAddress> clients() const;

    // Copies of the registration metadata of every registered connection, in registration order.
    std::vector<Json> client_meta_snapshot() const;

    // Writes `msg` to every held connection but `exclude`, in acceptance order. A connection
    // whose write fails is closed and forgotten (its metadata stays until its thread ends);
    // nothing is logged. A message too large to be framed goes to nobody: the warning
    // "broadcast failed: frame too large: {n} bytes" is logged and every connection stays.
    void broadcast(const Json& msg, const std::optional<ClientAddress>& exclude = std::nullopt);

    // The bound port while listening (the system's choice when port 0 was configured), else 0.
    int bound_port() const;

    const ServerConfig& cfg() const;

private:
    std::shared_ptr<detail::ServerState> s_;
};

}  // namespace kestrune
