// A Scheduler on a manual clock: advance(ms) runs, in time order, every firing that falls due.
#pragma once

#include "app/scheduler.h"

#include <cstdint>
#include <functional>
#include <map>

namespace kestrune::test {

class ManualScheduler : public Scheduler {
public:
    void after(int ms, std::function<void()> fn) override {
        pending_.emplace(std::pair{now_ + ms, seq_++}, std::move(fn));
    }
    // Moves the clock forward by `ms`, running what falls due (firings may schedule more).
    void advance(std::int64_t ms) {
        const std::int64_t until = now_ + ms;
        while (!pending_.empty() && pending_.begin()->first.first <= until) {
            auto node = pending_.extract(pending_.begin());
            now_ = node.key().first;
            node.mapped()();
        }
        now_ = until;
    }
    std::int64_t now() const { return now_; }
    std::size_t pending() const { return pending_.size(); }

private:
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> pending_;
};

}  // namespace kestrune::test
