#include "transport/hub_front.h"

#include "core/log_safe.h"
#include "transport/frame.h"
#include "transport/messages.h"

namespace kestrune {

std::string peer_text(const Json& value) {
    if (value.is_string()) return log_cut(value.get_ref<const std::string&>());
    return log_cut(log_text(value));
}

std::string rx_line(const Json& msg, std::string_view who) {
    std::string line = "rx ";
    line += peer_text(member_or_null(msg, "event"));
    line += " from ";
    line += peer_text(member_or_null(msg, "source"));
    line += " @ ";
    line += who;
    return line;
}

HubFront::HubFront(Logger log, DuplicateTable table)
    : log_(std::move(log)), seen_(std::move(table)) {}

void HubFront::log_rx(const Json& msg, std::string_view who) const {
    try {
        log_info(log_, rx_line(msg, who));
    } catch (const std::exception&) {
    }
}

bool HubFront::repeated(const Json& msg, double now) {
    DuplicateTable::Check c;
    std::size_t held = 0;
    {
        std::lock_guard lock(seen_lock_);
        c = seen_.check(msg, now);
        held = seen_.size();
    }
    if (c.eviction_began) {
        log_warning(log_, "duplicate table full (" + std::to_string(held) +
                              " ids): evicting the oldest ids to make room");
    }
    return c.repeated;
}

OutFramePtr HubFront::encode_relay(const Json& msg) const {
    OutFramePtr frame = make_out_frame(msg);
    if (frame->error.empty()) return frame;
    log_warning(log_, "relay failed: " + frame->error);
    return nullptr;
}

std::size_t HubFront::duplicates_held() const {
    std::lock_guard lock(seen_lock_);
    return seen_.size();
}

std::size_t HubFront::duplicates_evicted() const {
    std::lock_guard lock(seen_lock_);
    return seen_.evicted();
}

}  // namespace kestrune
