/*
 * Reads the members of received protocol messages and builds the messages a hub sends. The readers
 * share one notion of an empty value (null, false, zero, empty text, array or object), which
 * mostly counts as absent: a missing "event" gives the empty kind, a missing "version" reads as 1,
 * and a missing "msg_id" gives no duplicate key. Some readers throw ValueError for a present value
 * of the wrong kind; others fall back to an empty object. Each built message carries a fresh uuid4
 * "msg_id" and a UTC "ts"; all but the heartbeat are made by make_hub_message.
 */
#include "transport/messages.h"

#include "core/errors.h"
#include "core/text.h"
#include "core/utils.h"

#include <cmath>
#include <limits>

namespace kestrune {

std::string to_upper(std::string_view text) { return ascii_upper(text); }

bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        // Negative zero compares equal to 0.0 and so is empty; NaN is not.
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        // Any other value type counts as present.
        default: return false;
    }
}

const Json& member_or_null(const Json& obj, std::string_view name) { return json_member(obj, name); }

bool is_trading_event(std::string_view kind) {
    // The comparison is exact, so "open" is not a trading event; message_kind gives its kind
    // upper-cased.
    return kind == "OPEN" || kind == "CLOSE" || kind == "PARTIAL_CLOSE" || kind == "MODIFY_SLTP" || kind == "BE";
}

std::string message_kind(const Json& msg) {
    const Json& event = member_or_null(msg, "event");
    // 0, false, [] and {} read as the empty name, like a missing one: only a value that says
    // something and is not text cannot be a kind.
    if (!event.is_string()) {
        if (is_empty_value(event)) return {};
        throw ValueError("invalid message: \"event\" is not text");
    }
    return to_upper(event.get_ref<const std::string&>());
}

std::optional<Json> message_payload(const Json& msg) {
    const Json& payload = member_or_null(msg, "payload");
    // Unlike the other readers, only null means absent here: a payload of "" or 0 is not an object
    // and gives nullopt.
    if (payload.is_null()) return Json::object();
    if (!payload.is_object()) return std::nullopt;
    return payload;
}

std::string hello_role(const Json& payload) {
    const Json* role = nullptr;
    // "role" is tried first, and an empty one falls through: {"role": "", "client_type": "slave"}
    // gives "SLAVE".
    for (const char* name : {"role", "client_type"}) {
        const Json& v = member_or_null(payload, name);
        if (!is_empty_value(v)) {
            role = &v;
            break;
        }
    }
    if (role == nullptr) return ROLE_UNKNOWN;
    if (!role->is_string()) throw ValueError("invalid HELLO: role is not text");
    return to_upper(role->get_ref<const std::string&>());
}

Json hello_account(const Json& payload) {
    const Json& account = member_or_null(payload, "account");
    // Any non-object account, including an array or text, reads as an empty object.
    return account.is_object() ? account : Json::object();
}

long long hello_protocol_version(const Json& msg) {
    const Json& v = member_or_null(msg, "version");
    // Missing, null, 0, false and "" all read as version 1, and true reads as 1 on the next case.
    if (is_empty_value(v)) return 1;
    switch (v.type()) {
        case Json::value_t::boolean: return 1;
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
            // An unsigned value above the largest long long falls through to the throw.
            break;
        }
        case Json::value_t::number_float: {
            // Truncation toward zero: 2.9 reads as 2, -2.9 as -2.
            const double d = std::trunc(v.get<double>());
            // 2^63 as a double; anything at or beyond it (and NaN) has no whole-number form here.
            if (std::isfinite(d) && std::fabs(d) < 9223372036854775808.0) return static_cast<long long>(d);
            break;
        }
        case Json::value_t::string: {
            // At most 18 digits, so the value always fits.
            const std::string_view t = trim_view(v.get_ref<const std::string&>());
            const std::size_t sign = !t.empty() && (t.front() == '+' || t.front() == '-') ? 1 : 0;
            // The sign is not counted, so "-999999999999999999" (18 digits) is read, while any
            // 19-digit text is refused even when it would fit.
            if (t.size() - sign > 18) break;
            // Text that parse_integer_text rejects, such as "1.5" or "abc", falls through to the
            // throw.
            if (const auto n = parse_integer_text(t)) return *n;
            break;
        }
        default: break;
    }
    throw ValueError("invalid HELLO: version is not a whole number: " + json_dump(v));
}

std::optional<std::string> dedup_key(const Json& msg) {
    const Json& id = member_or_null(msg, "msg_id");
    // An empty id such as "" or 0 gives no key, so that message is never held as a duplicate.
    if (is_empty_value(id)) return std::nullopt;
    // The first byte tells text ids from the JSON text of other values, so 5 never equals "5".
    if (id.is_string()) return "s" + id.get<std::string>();
    // The id 42 gives "j42", while the text "42" gives "s42".
    return "j" + json_dump(id);
}

Json make_hub_message(std::string_view event, Json payload) {
    Json msg = Json::object();
    msg["version"] = PROTOCOL_VERSION;
    msg["event"] = std::string(event);
    msg["ts"] = utc_iso();
    msg["msg_id"] = uuid4();
    msg["payload"] = std::move(payload);
    return msg;
}

namespace {

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json make_hello_ack_threaded(const std::string& role, const std::optional<std::string>& active_master) {
    Json payload = Json::object();
    payload["role"] = role;
    payload["active_master"] = text_or_null(active_master);
    return make_hub_message(EV_HELLO_ACK, std::move(payload));
}

Json make_hello_ack_registry(const std::string& role, const std::optional<std::string>& master_id,
                             const std::optional<std::string>& default_master_id) {
    Json payload = Json::object();
    payload["role"] = role;
    payload["master_id"] = text_or_null(master_id);
    payload["default_master_id"] = text_or_null(default_master_id);
    // A fixed list, the same in every registry HELLO_ACK.
    payload["hub_caps"] = Json::array({"registry", "subscribe", "rooms", "heartbeat"});
    return make_hub_message(EV_HELLO_ACK, std::move(payload));
}

Json make_heartbeat() {
    Json msg = Json::object();
    msg["version"] = PROTOCOL_VERSION;
    msg["event"] = EV_HEARTBEAT;
    msg["ts"] = utc_iso();
    msg["msg_id"] = uuid4();
    // A second reading of the clock, after "ts", so the two can differ by a second.
    msg["payload"] = Json::object({{"server_ts", utc_iso()}});
    return msg;
}

Json make_heartbeat_ack() { return make_hub_message(EV_HEARTBEAT_ACK, Json::object({{"ok", true}})); }

Json make_master_entry(const std::string& master_id, const Json& login, const Json& server, const std::string& addr) {
    Json entry = Json::object();
    entry["master_id"] = master_id;
    entry["login"] = login;
    entry["server"] = server;
    entry["addr"] = addr;
    return entry;
}

Json make_masters_list_response(Json masters, const std::optional<std::string>& default_master_id) {
    Json payload = Json::object();
    // A non-array list of masters is sent as an empty one.
    payload["masters"] = masters.is_array() ? std::move(masters) : Json::array();
    payload["default_master_id"] = text_or_null(default_master_id);
    return make_hub_message(EV_MASTERS_LIST_RESPONSE, std::move(payload));
}

Json make_subscribe_refusal() {
    Json payload = Json::object();
    payload["ok"] = false;
    payload["msg"] = "only slaves can subscribe";
    return make_hub_message(EV_SUBSCRIBE_ACK, std::move(payload));
}

Json make_subscribe_result(bool ok, const Json& requested_master_id) {
    Json payload = Json::object();
    payload["ok"] = ok;
    payload["master_id"] = requested_master_id;
    // The requested id is echoed back as given, whatever its type; the text is empty on success.
    payload["msg"] = ok ? "" : "master not found";
    return make_hub_message(EV_SUBSCRIBE_ACK, std::move(payload));
}

}  // namespace kestrune
