#include "transport/hub_front.h"

#include "core/json_compact.h"
#include "core/log_safe.h"
#include "transport/frame.h"
#include "transport/messages.h"

#include <algorithm>
#include <vector>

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

namespace {

// The value of a member as written in a compact-form payload. A text without escapes (every
// name, id and source this system writes) is taken as it stands; the rest is read.
Json member_value(std::string_view written) {
    if (written.size() >= 2 && written.front() == '"' &&
        written.find('\\') == std::string_view::npos)
        return Json(std::string(written.substr(1, written.size() - 2)));
    return json_parse(written);
}

}  // namespace

std::optional<Json> relay_head(std::string_view payload) try {
    // A first look at the name, so that a large message of another kind (a SNAPSHOT of
    // thousands of positions) is not checked for its form before it is read whole anyway. Where
    // this look is misled (the words inside a nested text), the message only takes the long way.
    constexpr std::string_view EVENT = "\"event\":\"";
    const std::size_t at = payload.find(EVENT);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + EVENT.size();
    const std::size_t to = payload.find('"', from);
    if (to == std::string_view::npos || !is_trading_event(to_upper(payload.substr(from, to - from))))
        return std::nullopt;

    thread_local std::vector<JsonMemberText> members;
    if (!json_is_compact_object(payload, &members)) return std::nullopt;
    const auto event = std::find_if(members.begin(), members.end(),
                                    [](const JsonMemberText& m) { return m.name == "event"; });
    if (event == members.end()) return std::nullopt;
    const Json name = member_value(event->value);
    if (!name.is_string() || !is_trading_event(to_upper(name.get_ref<const std::string&>())))
        return std::nullopt;
    Json head = Json::object();
    head.get_ref<Json::object_t&>().reserve(4);
    for (const JsonMemberText& m : members) {
        if (m.name == "event" || m.name == "source" || m.name == "msg_id" || m.name == "auth")
            head[std::string(m.name)] = member_value(m.value);
    }
    return head;
} catch (const std::exception&) {
    return std::nullopt;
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

OutFramePtr HubFront::relay_as_received(std::string_view payload) const {
    auto frame = std::make_shared<OutFrame>();
    try {
        frame->bytes = encode_frame_text(payload);
    } catch (const std::exception& e) {
        log_warning(log_, std::string("relay failed: ") + e.what());
        return nullptr;
    }
    return frame;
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
