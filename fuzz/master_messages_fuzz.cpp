// The master's side of a hub connection, without widgets: the bytes a hub sends, read the way
// the hub client reads them (frame by frame; a bad frame drops the connection and a new one
// starts the registration over), each message read by read_hub_message and acted on as the
// controller does: "HELLO_ACK" ends the registration's "HELLO" repeats and may bring a session
// token, which the next trading event carries; "AUTH_DENIED" is logged and reported with its
// reason; anything malformed is logged once. Between frames the registration's timers run.
//
// Checked: nothing throws; an acknowledgement leaves the registration acknowledged and the
// token that the events carry is the last non-empty one received; a refusal always has a
// reason; the "HELLO" repeats never pile up across reconnections.
#include "app/hub_registration.h"
#include "app/master_messages.h"
#include "app/scheduler.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/logger.h"
#include "transport/frame.h"

#include <spdlog/sinks/null_sink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using namespace kestrune;

namespace {

[[noreturn]] void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Timers on a clock that the input moves.
class StepScheduler : public Scheduler {
  public:
    void after(int ms, std::function<void()> fn) override {
        pending_.emplace(std::pair{now_ + ms, seq_++}, std::move(fn));
    }
    void advance(std::int64_t ms) {
        const std::int64_t until = now_ + ms;
        while (!pending_.empty() && pending_.begin()->first.first <= until) {
            auto node = pending_.extract(pending_.begin());
            now_ = node.key().first;
            node.mapped()();
        }
        now_ = until;
    }
    std::size_t pending() const { return pending_.size(); }

  private:
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> pending_;
};

Logger quiet_logger() {
    static const Logger log =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    return log;
}

const Stamp STAMP{"2024-05-01T12:00:00Z", "11111111-2222-4333-8444-555555555555"};

struct Master {
    StepScheduler scheduler;
    int hellos = 0;
    HubRegistration registration{
        HubRegistration::Hooks{[] { return true; },
                               [this] {
                                   HelloInputs in;
                                   in.session_id = "sess";
                                   in.account_key = "key";
                                   (void)encode_frame(build_hello(in, STAMP));
                                   ++hellos;
                                   return true;
                               }},
        scheduler, quiet_logger(), HubRegistration::Timing{250, 2000}};
    std::optional<std::string> expected_token;
    bool running = true;

    void on_message(const Json& msg) {
        const HubMessage m = read_hub_message(msg);
        switch (m.kind) {
            case HubMessage::Kind::auth_denied: {
                if (m.reason.empty()) invariant_failed("a refusal without a reason");
                log_error(quiet_logger(), "AUTH_DENIED: " + m.reason);
                (void)json_dump(Json{{"reason", m.reason}, {"msg", msg}});
                running = false;
                break;
            }
            case HubMessage::Kind::hello_ack:
                if (m.token && m.token->empty()) invariant_failed("an empty session token is taken");
                registration.on_hello_ack(m.token);
                if (m.token) expected_token = m.token;
                (void)json_dump(Json{{"msg", msg}});
                if (!registration.hello_acked()) invariant_failed("HELLO_ACK left the registration waiting");
                break;
            case HubMessage::Kind::malformed:
                if (m.problem.empty()) invariant_failed("a malformed message without a problem");
                log_warning(quiet_logger(), "ignored malformed message from HUB: " + m.problem);
                break;
            case HubMessage::Kind::other:
                break;
        }
        if (registration.session_token() != expected_token) invariant_failed("the session token is not the last one received");
        // The next trading event carries the token.
        const Json event = build_event_envelope("OPEN", Json::object({{"master_ticket", 1}}), "sess",
                                                registration.session_token(), STAMP);
        if (member_token(event) != expected_token) invariant_failed("the event does not carry the session token");
        (void)encode_frame(event);
    }

    static std::optional<std::string> member_token(const Json& event) {
        const auto it = event.find("session_token");
        if (it != event.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    }

    void connected() {
        registration.on_connected();
        // Once the repeat interval has passed, only the newest cycle may still be waiting.
        scheduler.advance(2001);
        if (scheduler.pending() > 1) invariant_failed("HELLO repeats pile up across reconnections");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of each arrival and how far the clock moves after it.
    // Mostly short pauses: every 2 s of waiting sends one more "HELLO", which costs far more
    // than reading a message.
    constexpr std::int64_t TICKS_MS[8] = {0, 1, 10, 50, 100, 250, 1000, 2500};
    const std::size_t chunk = (data[0] % 31) + 1;
    const std::int64_t tick_ms = TICKS_MS[data[0] >> 5];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Master master;
    master.connected();
    FrameDecoder rx;
    while (!bytes.empty()) {
        std::string_view arrival = bytes.substr(0, chunk);
        bytes.remove_prefix(arrival.size());
        try {
            while (!arrival.empty()) {
                arrival.remove_prefix(rx.feed(arrival));
                if (rx.ready()) master.on_message(rx.take());
            }
        } catch (const ValueError&) {
            // The client drops the connection and connects again.
            rx.reset();
            master.connected();
        }
        master.scheduler.advance(tick_ms);
    }
    return 0;
}
