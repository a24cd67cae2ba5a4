#include "transport/duplicate_table.h"

namespace kestrune {

void DuplicateTable::purge(double now) {
    while (!order_.empty() && now - order_.front().first > window_s_) {
        first_seen_.erase(order_.front().second);
        order_.pop_front();
    }
}

bool DuplicateTable::seen(const std::string& key, double now) {
    if (first_seen_.contains(key)) return true;
    first_seen_.emplace(key, now);
    order_.emplace_back(now, key);
    return false;
}

}  // namespace kestrune
