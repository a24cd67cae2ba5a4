// TCPClient: a client's one connection to a hub. It dials, reads frames on a reader thread of
// its own, hands every message and every status change to two callbacks, sends when asked,
// and after every failure dials again after a pause that grows by 1.7 up to a ceiling
// (1.0, 1.7, 2.89, 4.913, 8.3521, then 10.0 s with the defaults; back to the minimum after
// every successful dial), until stopped. Given several hubs, it moves to the next one after a
// failure (see ClientConfig::more_hubs). It knows nothing of message kinds.
//
// Statuses, in order: "connecting" before each attempt; "connected" once the socket is held
// (is_connected() is already true in the callback); "disconnected: {e}" after any failure of an
// attempt or of the open connection; "stopped" once, as the reader thread ends.
// Log lines: INFO "connecting to {host}:{port} ...", INFO "connected", WARNING
// "disconnected: {e}", WARNING "send failed: {e}".
//
// Threading: connect, stop, send, is_connected and running may be called from any thread.
// Both callbacks run on the reader thread, one at a time: on_status for each status,
// on_message once per received message in arrival order; no frame is read while on_message
// runs. A failure raised in on_status is swallowed; one raised in on_message ends that
// connection (reported as "disconnected: {e}") and the client dials again. There is never more
// than one reader thread per client.
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "transport/frame.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

namespace detail {
struct ClientState;
}

struct ClientConfig {
    std::string host;                 // hub host name or IP address
    int port = 0;                     // hub TCP port
    bool reconnect = true;            // dial again after a failure
    double reconnect_min_s = 1.0;     // first pause, and the pause again after every successful dial
    double reconnect_max_s = 10.0;    // ceiling of the pause
    double socket_timeout_s = 10.0;   // limit of each dial and of every read and write
    // TLS: every connection is a TLS one, the hub's certificate checked against `tls_ca_file`
    // (empty: the system's CA store) and the host name (`tls_server_name`, else `host`). A
    // failed handshake or a refused certificate is a failure of that attempt like any other:
    // "disconnected: tls handshake failed: {reason}", then the pause and a new dial.
    bool tls = false;
    std::string tls_ca_file;
    std::string tls_server_name;
    // Further hubs of the same cluster (host, port). After a failure the client dials the next
    // hub in turn (host, port, then these, then host again) at once; the pause comes only
    // after every hub has failed once in a row.
    std::vector<std::pair<std::string, int>> more_hubs;
};

class TCPClient {
public:
    // Opens nothing and starts nothing. `on_message` is required; with no `logger`, the
    // process-wide logger "TCPClient" is used.
    TCPClient(ClientConfig cfg, FrameHandler on_message, StatusHandler on_status = {},
              Logger logger = nullptr);

    // Stops the client and returns without waiting for the reader thread, which ends on its
    // own (at once when connected or pausing, within socket_timeout_s while dialling). Once the
    // destructor returns, neither callback is called again: it waits for a callback in
    // progress on another thread (so a callback must not wait on the destroying thread).
    ~TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Clears the stop flag and starts the reader thread unless one is alive, in which case that
    // thread goes on. Returns at once. A connect() while the reader thread is on its way out
    // after a stop() is never lost: that thread takes it up and dials again.
    void connect();

    // Sets the stop flag and closes the socket if one is held; a read in progress ends at
    // once. A pause in progress is not cut short: the thread sees the flag when it ends, does
    // not dial, and reports "stopped". Returns at once; harmless at any time, any number of
    // times.
    void stop();

    // A socket is held: from a successful dial until the socket is closed after a failure, by
    // a failed send or by stop.
    bool is_connected() const;

    // Writes `obj` as one frame; concurrent calls put whole frames one after another. Returns
    // false without a log line when no socket is held. On any failure of the write (the
    // oversize refusal "frame too large: {n} bytes" included) logs "send failed: {e}", closes
    // the socket (the reader thread then reports the disconnection and dials again) and returns
    // false. Blocks for at most socket_timeout_s against a peer that does not read.
    bool send(const Json& obj);

    // The reader thread is alive.
    bool running() const;

    // For an owner that is shutting down: stop(), cut a pause in progress short, and wait up to
    // `timeout_s` for the reader thread to end (a dial in progress ends within socket_timeout_s)
    // and join it, so that nothing of it outlives the call. Statuses are still reported
    // meanwhile. Returns whether the thread has ended. Not from a callback.
    bool shutdown(double timeout_s);

    const ClientConfig& cfg() const;

    // Test seam: replaces the wait between dials (called on the reader thread with the pause
    // in seconds). Set it before connect().
    using PauseFunction = std::function<void(double seconds)>;
    void set_pause_function(PauseFunction pause);

private:
    // Shared with the reader thread, which may outlive this object by a dial.
    std::shared_ptr<detail::ClientState> s_;
};

}  // namespace kestrune
