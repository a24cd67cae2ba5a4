/*
 * Implements the token buckets and the per-connection meter that charges arriving bytes and
 * messages against three of them. A bucket with no positive rate always allows; a HELLO costs one
 * message token and one HELLO token.
 */
#include "transport/peer_limits.h"

#include "core/config.h"

#include <algorithm>

namespace kestrune {

bool TokenBucket::take(double n, double now) {
    if (!(rate_ > 0)) return true;
    // A clock reading that is not later than the last one refills nothing and leaves `last_` in
    // place.
    if (now > last_) {
        level_ = std::min(capacity_, level_ + (now - last_) * rate_);
        last_ = now;
    }
    if (level_ < n) return false;
    level_ -= n;
    return true;
}

PeerMeter::PeerMeter(const PeerLimitsConfig& cfg, double now)
    : messages_(cfg.messages_per_s, cfg.messages_per_s, now),
      // One frame of the largest size always fits, whatever the rate.
      bytes_(cfg.bytes_per_s, std::max(cfg.bytes_per_s, static_cast<double>(MAX_FRAME_BYTES) + 4.0),
             now),
      hellos_(cfg.hellos_per_min / 60.0, std::max(1.0, cfg.hellos_per_min), now) {}

std::optional<std::string> PeerMeter::on_bytes(std::size_t n, double now) {
    if (!bytes_.take(static_cast<double>(n), now)) return std::string("limit: bytes per second");
    return std::nullopt;
}

std::optional<std::string> PeerMeter::on_message(bool hello, double now) {
    // A refused HELLO has already spent its message token; the connection closes anyway.
    if (!messages_.take(1.0, now)) return std::string("limit: messages per second");
    if (hello && !hellos_.take(1.0, now)) return std::string("limit: HELLOs per minute");
    return std::nullopt;
}

}  // namespace kestrune
