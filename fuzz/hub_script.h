// The input of the hub room targets: a script of what a few connections do, one step at a time.
//
// Each step starts with a control byte; its low two bits name the connection (0..3), the rest
// the step:
//   0..39   bytes: the next byte is a length n, then n bytes arrive on the connection (a
//           connection that is not open is accepted first);
//   40..47  the connection ends (its peer closes);
//   48..55  the connection's writer runs: up to (step - 47) queued frames leave;
//   56..63  the clock: the next byte times half a second passes, then the server's periodic
//           pass runs (idle connections, the duplicate table).
// A script that ends in the middle of a step ends there. The same script drives both rooms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrune::fuzz {

inline constexpr int CONNECTIONS = 4;

struct Step {
    enum class Kind { bytes, close, write, clock };
    Kind kind = Kind::bytes;
    int conn = 0;
    std::string_view bytes;  // Kind::bytes
    int count = 0;           // Kind::write: frames
    double seconds = 0.0;    // Kind::clock
};

class HubScript {
  public:
    HubScript(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // The next step; false at the end of the script.
    bool next(Step& step) {
        if (rest_.empty()) return false;
        const auto ctl = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        step = Step{};
        step.conn = ctl & 3;
        const int op = ctl >> 2;
        if (op < 40) {
            if (rest_.empty()) return false;
            const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(rest_.front()), rest_.size() - 1);
            step.kind = Step::Kind::bytes;
            step.bytes = rest_.substr(1, n);
            rest_.remove_prefix(1 + n);
        } else if (op < 48) {
            step.kind = Step::Kind::close;
        } else if (op < 56) {
            step.kind = Step::Kind::write;
            step.count = op - 47;
        } else {
            if (rest_.empty()) return false;
            step.kind = Step::Kind::clock;
            step.seconds = static_cast<unsigned char>(rest_.front()) * 0.5;
            rest_.remove_prefix(1);
        }
        return true;
    }

  private:
    std::string_view rest_;
};

// Ends the run with a message on standard error: an invariant does not hold.
[[noreturn]] inline void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace kestrune::fuzz
