// The front of a hub server: what both servers (TCPServer, AsyncTCPServer) do with a received
// message before their room decides where it goes, and with a message before it is relayed.
// Knows no socket: the "rx" log line, the duplicate check (DuplicateTable's key rule, "now"
// passed in), the refusal of a message too large to relay, and peer text cut for log lines.
//
// Thread-safe: the duplicate table has a lock of its own; the rest keeps no state.
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "transport/duplicate_table.h"
#include "transport/out_queue.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// A value that a peer sent, as it goes into a log line: in its log text form, cut to
// LOG_TEXT_MAX_BYTES with a visible mark, control characters escaped.
std::string peer_text(const Json& value);

// "rx {event} from {source} @ {who}", the line a server logs for each received message.
std::string rx_line(const Json& msg, std::string_view who);

// The head of a trading event that can be relayed in the bytes it came in: its members "event",
// "source", "msg_id" and "auth", which is all that a hub reads of a trading event. Only for a
// payload in the writer's compact form (json_is_compact_object), where writing the message
// again would give the same bytes; nothing for any other payload, which is then read whole.
std::optional<Json> relay_head(std::string_view payload);

class HubFront {
  public:
    explicit HubFront(Logger log, DuplicateTable table = DuplicateTable());

    // Logs the "rx" line of `msg` at INFO.
    void log_rx(const Json& msg, std::string_view who) const;

    // The duplicate check: true when `msg` carries an id seen within the window (drop it).
    // Logs one WARNING when the table begins evicting ids to stay within its capacity.
    bool repeated(const Json& msg, double now);

    // `msg` encoded once for every target. Nothing when it cannot be framed (written again it
    // exceeds MAX_FRAME_BYTES): the message is refused with one WARNING "relay failed: {e}",
    // and no connection suffers for it.
    OutFramePtr encode_relay(const Json& msg) const;
    // The frame of a payload relayed as it came (see relay_head), refused as encode_relay does.
    OutFramePtr relay_as_received(std::string_view payload) const;

    std::size_t duplicates_held() const;
    std::size_t duplicates_evicted() const;

  private:
    Logger log_;
    mutable std::mutex seen_lock_;
    DuplicateTable seen_;
};

}  // namespace kestrune
