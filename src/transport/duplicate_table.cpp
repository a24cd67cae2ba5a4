/*
 * Keeps recent message keys in a hash set for lookup and a deque in arrival order for ageing;
 * check purges, keys the message, records it when fresh and reports whether a new run of evictions
 * began.
 */
#include "transport/duplicate_table.h"

#include "core/utils.h"
#include "transport/messages.h"

namespace kestrune {

std::optional<std::string> DuplicateTable::key_of(const Json& msg) {
    auto key = dedup_key(msg);
    // A 100-byte key becomes "h" plus 64 hex digits, 65 bytes.
    if (key && key->size() > MAX_KEY_BYTES) key = "h" + sha256_hex(*key);
    return key;
}

DuplicateTable::Check DuplicateTable::check(const Json& msg, double now) {
    purge(now);
    Check out;
    const auto key = key_of(msg);
    if (!key) return out;
    // Cleared first, so eviction_began reflects only what this call's recording did.
    run_began_ = false;
    out.repeated = seen(*key, now);
    out.eviction_began = run_began_;
    return out;
}

void DuplicateTable::purge(double now) {
    // Strictly older only: with a 30 s window, an entry first seen at 100 survives at 130 and goes
    // at 130.5.
    while (!order_.empty() && now - order_.front().first > window_s_) {
        keys_.erase(keys_.find(*order_.front().second));
        order_.pop_front();
    }
}

bool DuplicateTable::seen(const std::string& key, double now) {
    // While there is room, a fresh key ends any eviction run.
    if (keys_.size() < capacity_) {
        // Looked up and recorded in one go.
        const auto [it, inserted] = keys_.insert(key);
        if (!inserted) return true;
        evicting_ = false;
        order_.emplace_back(now, &*it);
        return false;
    }
    if (keys_.contains(key)) return true;
    return record(key, now);
}

bool DuplicateTable::record(const std::string& key, double now) {
    if (keys_.size() >= capacity_) {
        keys_.erase(keys_.find(*order_.front().second));
        order_.pop_front();
        ++evicted_;
        // Only the first eviction since room was last found starts a run.
        if (!evicting_) run_began_ = true;
        evicting_ = true;
    } else {
        evicting_ = false;
    }
    const auto [it, inserted] = keys_.insert(key);
    order_.emplace_back(now, &*it);
    return false;
}

}  // namespace kestrune
