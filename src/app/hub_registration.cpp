#include "app/hub_registration.h"

namespace kestrune {

HubRegistration::HubRegistration(Hooks hooks, Scheduler& scheduler, Logger log, Timing timing)
    : hooks_(std::move(hooks)), scheduler_(scheduler), log_(std::move(log)), timing_(timing) {}

void HubRegistration::on_connected() {
    hello_acked_ = false;
    // A cycle of an earlier connection that is still waiting ends at its next firing: left
    // running, every reconnection without an acknowledgement would add one more repeating
    // "HELLO" for the life of the process.
    ++cycle_;
    _ensure_hello();
}

void HubRegistration::on_hello_ack(const std::optional<std::string>& token) {
    hello_acked_ = true;
    if (token && !token->empty()) session_token_ = token;
}

void HubRegistration::_ensure_hello() {
    if (hello_acked_) return;
    const unsigned cycle = cycle_;
    if (!hooks_.connected()) {
        scheduler_.after(timing_.wait_connection_ms, [this, cycle] {
            if (cycle == cycle_) _ensure_hello();
        });
        return;
    }
    if (hooks_.send_hello()) log_info(log_, "HELLO sent");
    scheduler_.after(timing_.repeat_ms, [this, cycle] {
        if (cycle == cycle_) _ensure_hello_ack();
    });
}

void HubRegistration::_ensure_hello_ack() {
    if (hello_acked_) return;
    if (hooks_.connected() && hooks_.send_hello()) log_info(log_, "HELLO re-sent (awaiting ACK)");
    const unsigned cycle = cycle_;
    scheduler_.after(timing_.repeat_ms, [this, cycle] {
        if (cycle == cycle_) _ensure_hello_ack();
    });
}

std::optional<StartRefusal> start_refusal(bool connected_mt5, bool has_client, bool hello_acked) {
    if (!connected_mt5) return StartRefusal{"MT5", "Connect MT5 first."};
    if (!has_client) return StartRefusal{"HUB", "Connect HUB first."};
    if (!hello_acked) {
        return StartRefusal{"HUB",
                            "Waiting for HELLO_ACK from HUB. Click Connect HUB and wait a moment."};
    }
    return std::nullopt;
}

}  // namespace kestrune
