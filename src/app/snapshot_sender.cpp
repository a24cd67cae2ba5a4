/*
 * Decides on each polling tick whether a resync snapshot goes out, and builds its body.
 * on_hello_ack turns sending on only when the hub's capabilities contain CAP_RESYNC, and then
 * marks one due at once; after_tick weighs the pending flags against the seconds since the last
 * send and, when it sends, clears them and numbers the payload with the next seq.
 */
#include "app/snapshot_sender.h"

#include "transport/messages.h"

namespace kestrune {

void SnapshotSender::on_hello_ack(const Json& hub_caps) {
    enabled_ = false;
    if (hub_caps.is_array())
        for (const Json& c : hub_caps) enabled_ = enabled_ || c == CAP_RESYNC;
    due_ = now_ = enabled_;
}

std::optional<Json> SnapshotSender::after_tick(const PositionSnapshot& current,
                                               bool produced_events, double now_s) {
    if (!enabled_) return std::nullopt;
    if (produced_events) due_ = true;
    const double since = now_s - last_sent_s_;
    // With MIN_GAP_S 1 and PERIOD_S 10, after a send at 100.0: events at 100.4 set due_ but send
    // nothing, a tick at 101.0 sends, and without events the next send comes at 111.0.
    const bool send = !sent_any_ || now_ || (due_ && since >= MIN_GAP_S) || since >= PERIOD_S ||
                      since < 0.0;  // the clock went back: do not wait for it
    // Too many positions sends nothing and leaves the flags set, so the snapshot stays due for a
    // later tick.
    if (!send || current.size() > MAX_POSITIONS) return std::nullopt;
    due_ = now_ = false;
    sent_any_ = true;
    last_sent_s_ = now_s;
    return payload(++seq_, current);
}

Json SnapshotSender::payload(std::int64_t seq, const PositionSnapshot& positions) {
    Json list = Json::array();
    for (const auto& [ticket, p] : positions) {
        Json e = Json::object();
        e["master_ticket"] = ticket;
        e["symbol"] = p.symbol;
        e["type"] = p.type;
        e["volume"] = p.volume;
        e["price_open"] = p.price_open;
        e["sl"] = p.sl;
        e["tp"] = p.tp;
        e["time"] = p.time;
        list.push_back(std::move(e));
    }
    Json out = Json::object();
    out["seq"] = seq;
    out["positions"] = std::move(list);
    return out;
}

}  // namespace kestrune
