// AsyncTCPServer: the event-loop hub. One server thread runs an Asio event loop that serves
// every connection; a registry of several masters (the first registered is the default),
// slaves that choose the master they follow, heartbeats, expiry of idle connections, and a
// bounded outbound queue per connection so that a peer that reads slowly holds up nobody else.
//
// What a received message does is decided by RegistryRoom (transport/registry_room.h), which
// knows no socket, after the front shared with the threaded server (transport/hub_front.h: the
// "rx" line, the duplicate check, the refusal of what cannot be relayed). Each connection is a
// HubSession (transport/hub_session.h) whose reader and writer only move bytes; this file keeps
// the life cycle, the listeners and the heartbeat and expiry timers. A relayed message is encoded
// once and its bytes are shared by every target.
//
// Statuses: "listening {host}:{port}" (the address actually bound, so port 0 shows the port the
// system chose) and "stopped", on the server thread; a failure raised by on_status is ignored.
// Log lines go to the given logger, else to the process-wide logger "AsyncTCPServer", all from
// the server thread. Text that a peer sent is cut to a bounded length and has its control
// characters escaped in log lines.
//
// Threading: start, stop, client_meta_snapshot and the accessors may be called from any thread.
// Other threads reach the loop only by posting to it. `_clients_lock` guards the connection
// table and the registry and is held only for short steps, never across a wait.
//
// Closing a connection drops its queued messages at once and closes its socket without waiting
// for the peer: nothing ever waits on a peer that takes no data. A frame that its connection had
// already delivered when the connection was closed for another reason (expiry, backpressure, a
// failed write, server stop) is discarded unhandled.
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "transport/cluster_link.h"
#include "transport/frame.h"
#include "transport/hub_security.h"
#include "transport/server_config.h"

#include <memory>
#include <vector>

namespace kestrune {

namespace detail {
class AsyncServerState;
}

class AsyncTCPServer {
  public:
    // Stores the settings (the event-loop ones are described in ServerConfig); opens nothing
    // and starts nothing.
    explicit AsyncTCPServer(ServerConfig cfg, StatusHandler on_status = {}, Logger logger = nullptr);
    // The same, with the event-loop settings given here in place of those of `cfg`.
    AsyncTCPServer(ServerConfig cfg, StatusHandler on_status, Logger logger, double heartbeat_interval_s,
                   double client_ttl_s, int out_queue_max = 200, bool compat_broadcast_for_v1 = true);
    // Stops the server and waits for its thread to end.
    ~AsyncTCPServer();
    AsyncTCPServer(const AsyncTCPServer&) = delete;
    AsyncTCPServer& operator=(const AsyncTCPServer&) = delete;

    // Makes the hub an authenticating one (accounts, TLS, per-connection limits; see
    // transport/hub_security.h). Call before start. Throws ValueError when the TLS files cannot
    // be used.
    void set_security(HubSecurity security);

    // Joins the hub to a cluster of hubs through `link` (see transport/cluster_link.h): the
    // routed messages of its registered masters go to the other hubs, the messages of the
    // masters its slaves follow come from them, and the masters list shows every hub's masters.
    // Call before start; the link is started with the server and stopped when it ends.
    void set_cluster(std::unique_ptr<ClusterLink> link);

    // Replaces the accounts of a hub given accounts by set_security (a reload), from any thread:
    // the connections whose session the new accounts no longer allow are closed. Does nothing
    // on a hub without accounts.
    void set_accounts(std::shared_ptr<const Accounts> accounts);

    // Starts the server thread, which listens on every address that cfg.host resolves to and
    // serves. Returns at once. Does nothing while a server thread is still running (also one
    // that is ending after stop). When listening is impossible the thread writes the failure's
    // text to standard error and ends, without status or log line; start may be called again.
    void start();

    // Sets the stop flag and posts a shutdown to the loop: every connection is closed with
    // "server_stop", "stopped" is reported and "server stopped" logged, twice (the posted
    // shutdown and the run's own). Returns at once, without waiting.
    void stop();

    // One JSON object per connection, in acceptance order: the connection's meta with "addr",
    // "role" and "selected_master_id" set. A copy: later changes do not reach it.
    std::vector<Json> client_meta_snapshot() const;

    // The port of the first listening socket while listening, else 0.
    int bound_port() const;
    // The server thread exists and has not ended.
    bool running() const;
    // Waits up to `timeout_s` for the server thread to end; true when it has (or never ran).
    bool wait_ended(double timeout_s) const;

    const ServerConfig& cfg() const;

  private:
    std::shared_ptr<detail::AsyncServerState> s_;
};

}  // namespace kestrune
