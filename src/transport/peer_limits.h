// Per-connection limits of a hub: messages per second, bytes per second, "HELLO"s per minute,
// each a token bucket that holds one period's worth (a connection may spend a whole second's
// messages in one burst). A connection over any of them is closed by its server with the reason
// this class names; the others are untouched. Times ("now") are seconds of a steady clock.
//
// Not thread-safe: one meter per connection, used by the server's thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrune {

struct PeerLimitsConfig {
    // 0 or less: no limit of that kind. The defaults are far above what a master, a slave or a
    // tap sends, and far below what a flood does.
    double messages_per_s = 2000.0;
    double bytes_per_s = 16.0 * 1024 * 1024;
    double hellos_per_min = 60.0;

    bool any() const { return messages_per_s > 0 || bytes_per_s > 0 || hellos_per_min > 0; }
};

// Refills at `rate` per second up to `capacity`; starts full.
class TokenBucket {
  public:
    TokenBucket() = default;
    TokenBucket(double rate, double capacity, double now)
        : rate_(rate), capacity_(capacity), level_(capacity), last_(now) {}
    // Takes `n`; false (and nothing taken) when the bucket holds less. Always true without rate.
    bool take(double n, double now);

  private:
    double rate_ = 0.0;
    double capacity_ = 0.0;
    double level_ = 0.0;
    double last_ = 0.0;
};

class PeerMeter {
  public:
    PeerMeter() = default;
    PeerMeter(const PeerLimitsConfig& cfg, double now);

    // `n` bytes arrived. The reason to close the connection when it is over its bytes per second.
    std::optional<std::string> on_bytes(std::size_t n, double now);
    // One message arrived (`hello`: a "HELLO"). The reason to close when it is over a limit.
    std::optional<std::string> on_message(bool hello, double now);

  private:
    TokenBucket messages_;
    TokenBucket bytes_;
    TokenBucket hellos_;
};

}  // namespace kestrune
