// When the master sends its open positions as a "SNAPSHOT", and what it holds.
//
// A hub that advertises "resync" in its "HELLO_ACK" keeps the last snapshot of each master and
// hands it to every slave that comes (back), so that slaves converge on the master's positions
// whatever was lost meanwhile. The master sends one after every such acknowledgement, after
// every tick that produced events (at most one per MIN_GAP_S; a tick inside the gap leaves it
// due for the first tick after), and every PERIOD_S otherwise. Toward a hub without "resync"
// it sends none: such a hub would broadcast it to every connection.
//
// A plain class, driven by the polling tick: no timers, no sockets, times come in as seconds.
// Single-threaded (the GUI thread in the application).
#pragma once

#include "core/json.h"
#include "mt5/mt5_adapter.h"

#include <cstdint>
#include <optional>

namespace kestrune {

class SnapshotSender {
  public:
    static constexpr double MIN_GAP_S = 1.0;
    static constexpr double PERIOD_S = 10.0;
    // Beyond this many positions no snapshot is sent (slaves refuse larger ones).
    static constexpr std::size_t MAX_POSITIONS = 10000;

    // A "HELLO_ACK" with these "hub_caps": snapshots on or off; on, one is due at once.
    void on_hello_ack(const Json& hub_caps);
    // The connection is gone (or new): none until the next acknowledgement.
    void on_connection_change() { enabled_ = false; }
    bool enabled() const { return enabled_; }

    // After a successful tick with `current` (the positions the detector compared, slave copies
    // left out): the payload to send now, if one is due. Counts it.
    std::optional<Json> after_tick(const PositionSnapshot& current, bool produced_events,
                                   double now_s);
    // The send of the payload that after_tick gave failed: due again.
    void send_failed() { due_ = true; }

    std::int64_t seq() const { return seq_; }

    // {"seq", "positions": [{"master_ticket", "symbol", "type", "volume", "price_open", "sl",
    // "tp", "time"}...]}, members in this order, positions in the terminal's order.
    static Json payload(std::int64_t seq, const PositionSnapshot& positions);

  private:
    bool enabled_ = false;
    bool due_ = false;  // events since the last snapshot, or an acknowledgement
    bool now_ = false;  // an acknowledgement: due without waiting for the gap
    double last_sent_s_ = 0.0;
    bool sent_any_ = false;
    std::int64_t seq_ = 0;
};

}  // namespace kestrune
