// One-shot timers as a seam: the application runs them on the GUI thread's event loop; tests
// drive a manual clock.
#pragma once

#include <functional>

namespace kestrune {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `fn` once, `ms` milliseconds from now, on the scheduler's thread. A scheduler that is
    // destroyed first never runs it.
    virtual void after(int ms, std::function<void()> fn) = 0;
};

}  // namespace kestrune
