// The duplicate table of a hub server: the message ids seen recently, each with the time it
// was first seen. Shared by all connections of one server; knows no socket and no clock ("now"
// comes in as seconds since the epoch).
//
// Not thread-safe: the server guards it with its own lock (`_seen_lock`).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace kestrune {

inline constexpr double DUPLICATE_WINDOW_S = 30.0;

class DuplicateTable {
public:
    explicit DuplicateTable(double window_s = DUPLICATE_WINDOW_S) : window_s_(window_s) {}

    // Removes every entry first seen strictly more than the window before `now`.
    void purge(double now);

    // True when `key` is in the table (a repetition: nothing changes); otherwise records it as
    // first seen at `now` and returns false. Does not purge.
    bool seen(const std::string& key, double now);

    // The threaded server's lookup: purge(now), then seen(key, now).
    bool purge_and_seen(const std::string& key, double now) {
        purge(now);
        return seen(key, now);
    }

    std::size_t size() const { return first_seen_.size(); }

private:
    double window_s_;
    std::unordered_map<std::string, double> first_seen_;
    // Ids in the order recorded, so that a purge looks only at the oldest ones. If the wall clock
    // steps back, an entry may wait behind a younger one until that one too has aged out.
    std::deque<std::pair<double, std::string>> order_;
};

}  // namespace kestrune
