// The master's registration with the hub: "HELLO" at once on every new connection, repeated
// every `repeat_ms` until "HELLO_ACK" arrives, then the session token from that answer.
//
// One cycle runs at a time: a new "connected" supersedes the cycle of the connection before.
//
// A plain class without sockets: the connection test and the send come in as callbacks and the
// timers through a Scheduler. Single-threaded: every call, and every timer firing, on the
// scheduler's thread (the GUI thread in the application). Not copyable; the scheduled firings
// refer to this object, so it must outlive the scheduler's pending timers (the application
// gives both the same owner).
#pragma once

#include "app/scheduler.h"
#include "core/logger.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrune {

class HubRegistration {
public:
    struct Hooks {
        // A hub client exists and holds a socket.
        std::function<bool()> connected;
        // Builds and sends one "HELLO"; true when it was written.
        std::function<bool()> send_hello;
    };
    // The pauses: while waiting for a connection, and between repeats.
    struct Timing {
        int wait_connection_ms;
        int repeat_ms;
    };
    static constexpr Timing DEFAULT_TIMING{250, 2000};

    HubRegistration(Hooks hooks, Scheduler& scheduler, Logger log,
                    Timing timing = DEFAULT_TIMING);
    HubRegistration(const HubRegistration&) = delete;
    HubRegistration& operator=(const HubRegistration&) = delete;

    // The client reported "connected": the registration starts over.
    void on_connected();
    // A "HELLO_ACK" arrived, with a non-empty token or none.
    void on_hello_ack(const std::optional<std::string>& token);

    bool hello_acked() const { return hello_acked_; }
    const std::optional<std::string>& session_token() const { return session_token_; }

    // The two steps of the cycle; each reschedules itself.
    void _ensure_hello();
    void _ensure_hello_ack();

private:
    Hooks hooks_;
    Scheduler& scheduler_;
    Logger log_;
    Timing timing_;
    bool hello_acked_ = false;
    std::optional<std::string> session_token_;
    unsigned cycle_ = 0;  // one cycle per "connected"; firings of older cycles do nothing
};

// Start's checks, in order: the terminal, a hub client, the acknowledgement. The first that
// fails gives the warning box to show.
struct StartRefusal {
    const char* title;
    const char* text;
};
std::optional<StartRefusal> start_refusal(bool connected_mt5, bool has_client, bool hello_acked);

}  // namespace kestrune
