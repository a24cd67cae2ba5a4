// The duplicate table of a hub server: the message ids seen recently, each with the time it
// was first seen. Shared by all connections of one server; knows no socket and no clock ("now"
// comes in as seconds since the epoch).
//
// Key rule (the same in both servers): a message without an id, or with an empty one, is never
// looked up. A text id is kept as "s" + the text, any other value as "j" + its JSON text, so
// that 5 never equals "5". A key longer than MAX_KEY_BYTES (every id this system makes is 36
// characters) is kept as "h" + its SHA-256, so that a peer's megabyte ids cost 65 bytes each.
//
// Overflow policy: at most `capacity` ids are held. A fresh id that finds the table full
// evicts the oldest entry first (a repetition of an evicted id then passes as new); each
// eviction is counted, and `check` says when a run of evictions begins, so that the server
// can warn once per run rather than once per id. A run ends at the first fresh id that finds
// room again.
//
// Not thread-safe: the server guards it with its own lock.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

namespace kestrune {

inline constexpr double DUPLICATE_WINDOW_S = 30.0;

class DuplicateTable {
  public:
    static constexpr std::size_t DEFAULT_CAPACITY = 200'000;
    static constexpr std::size_t MAX_KEY_BYTES = 64;

    explicit DuplicateTable(double window_s = DUPLICATE_WINDOW_S,
                            std::size_t capacity = DEFAULT_CAPACITY)
        : window_s_(window_s), capacity_(capacity < 1 ? 1 : capacity) {}

    // The table key of `msg` under the key rule above; nothing when it carries no id.
    static std::optional<std::string> key_of(const Json& msg);

    struct Check {
        bool repeated = false;        // seen within the window: drop the message
        bool eviction_began = false;  // recording it began a run of evictions
    };
    // The server's lookup: purges entries older than the window, then looks up the key of
    // `msg` and records it when fresh. A message without an id is never repeated.
    Check check(const Json& msg, double now);

    // Removes every entry first seen strictly more than the window before `now`.
    void purge(double now);

    // True when `key` is in the table (a repetition: nothing changes); otherwise records it as
    // first seen at `now` (evicting the oldest entry when full) and returns false. Does not purge.
    bool seen(const std::string& key, double now);

    bool purge_and_seen(const std::string& key, double now) {
        purge(now);
        return seen(key, now);
    }

    std::size_t size() const { return keys_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Entries evicted by the overflow policy since the table was made.
    std::size_t evicted() const { return evicted_; }

  private:
    bool record(const std::string& key, double now);

    double window_s_;
    std::size_t capacity_;
    std::unordered_set<std::string> keys_;
    // Keys in the order recorded (pointing into `keys_`, whose elements never move), so that a
    // purge looks only at the oldest ones. If the wall clock steps back, an entry may wait
    // behind a younger one until that one too has aged out.
    std::deque<std::pair<double, const std::string*>> order_;
    std::size_t evicted_ = 0;
    bool evicting_ = false;
    bool run_began_ = false;
};

}  // namespace kestrune
