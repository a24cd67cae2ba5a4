/*
 * Builds the master's outgoing JSON messages and sorts incoming hub messages into kinds.
 * build_event_envelope and build_hello take a caller-supplied Stamp and move its ts and msg_id
 * into the message, so either fresh_stamp or a fixed stamp decides them. Member reads go through
 * member, which yields a shared null for non-objects and missing keys, so odd input gives nulls
 * rather than errors. pick copies a fixed list of keys and fills missing ones with null.
 * read_hub_message upper-cases the event name and maps AUTH_DENIED and HELLO_ACK to kinds; every
 * other event keeps the default kind.
 */
#include "app/master_messages.h"

#include "app/field_text.h"
#include "core/utils.h"

#include <algorithm>
#include <cctype>

namespace kestrune {

namespace {

// Python-like truth: null, false, 0, "", [] and {} are empty.
bool is_empty(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    // Types not tested above count as non-empty.
    return false;
}

const Json& member(const Json& obj, const char* name) {
    // The function-local static outlives every call, so callers may keep the returned reference
    // even when the member is missing.
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(name);
    return it == obj.end() ? null_value : *it;
}

Json pick(const Json& record, std::initializer_list<const char*> names) {
    Json out = Json::object();
    // Every listed name appears in the result: a record lacking "company" gives "company": null,
    // and members not listed are dropped.
    for (const char* n : names) out[n] = member(record, n);
    return out;
}

}  // namespace

Stamp fresh_stamp() { return Stamp{utc_iso(), uuid4()}; }

Json build_event_envelope(std::string_view event, Json payload, const std::string& session_id,
                          const std::optional<std::string>& session_token, Stamp stamp) {
    Json env = Json::object();
    env["version"] = 2;
    env["event"] = std::string(event);
    env["ts"] = std::move(stamp.ts);
    env["msg_id"] = std::move(stamp.msg_id);
    env["source"] = "MASTER";
    env["session_id"] = session_id;
    // A held but empty token is written here as "", while "auth" below is left out for it.
    env["session_token"] = session_token ? Json(*session_token) : Json();
    if (session_token && !session_token->empty()) {
        env["auth"] = Json::object({{"session_token", *session_token}});
    }
    env["payload"] = std::move(payload);
    return env;
}

Json build_hello(const HelloInputs& in, Stamp stamp) {
    const std::string key = strip_blanks(in.account_key);
    // A key that trims to nothing is sent as null, not "", both in the payload and at the top
    // level and in "auth".
    const Json key_value = key.empty() ? Json() : Json(key);
    const Json& login = member(in.account, "login");

    Json payload = Json::object();
    payload["role"] = "MASTER";
    // A login of 0 or "" counts as empty and gives a null client_id.
    payload["client_id"] = is_empty(login) ? Json() : login;
    payload["account_key"] = key_value;
    payload["device_fingerprint"] = in.device_fingerprint;
    payload["session_id"] = in.session_id;
    payload["app"] = "master_tk";
    payload["app_build_id"] = in.app_build_id;
    payload["pid"] = in.pid;
    payload["account"] = pick(in.account, {"login", "server", "name", "currency", "leverage",
                                           "trade_mode", "company"});
    payload["terminal"] = pick(in.terminal, {"path", "community_account", "connected",
                                             "trade_allowed", "dlls_allowed"});

    Json hello = Json::object();
    hello["version"] = 2;
    hello["event"] = "HELLO";
    hello["ts"] = std::move(stamp.ts);
    hello["msg_id"] = std::move(stamp.msg_id);
    hello["source"] = "MASTER";
    hello["session_id"] = in.session_id;
    hello["account_key"] = key_value;
    hello["auth"] = Json::object({{"account_key", key_value}});
    hello["payload"] = std::move(payload);
    return hello;
}

HubMessage read_hub_message(const Json& msg) {
    HubMessage out;
    const Json& event = member(msg, "event");
    // A missing, null or "" event returns kind other; so do false and 0, because is_empty sees
    // them as empty before the type check.
    if (is_empty(event)) return out;
    if (!event.is_string()) {
        out.kind = HubMessage::Kind::malformed;
        out.problem = "\"event\" is not text";
        return out;
    }
    std::string ev = event.get<std::string>();
    // The cast to unsigned char keeps bytes above 127 inside toupper's valid range; "hello_ack"
    // thus matches HELLO_ACK.
    std::transform(ev.begin(), ev.end(), ev.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const Json& payload = member(msg, "payload");

    if (ev == "AUTH_DENIED") {
        // A missing or null payload is accepted and leads to the default reason; a non-empty array
        // or string is malformed.
        if (!is_empty(payload) && !payload.is_object()) {
            out.kind = HubMessage::Kind::malformed;
            out.problem = "AUTH_DENIED payload is not an object";
            return out;
        }
        const Json& reason = member(payload, "reason");
        out.kind = HubMessage::Kind::auth_denied;
        out.reason = is_empty(reason) ? "denied" : log_text(reason);
        return out;
    }
    if (ev == "HELLO_ACK") {
        out.kind = HubMessage::Kind::hello_ack;
        const Json& token = member(payload, "session_token");
        // A non-text or empty token leaves `token` unset, so the result is a hello_ack without
        // one.
        if (token.is_string() && !token.get_ref<const std::string&>().empty()) {
            out.token = token.get<std::string>();
        }
        return out;
    }
    // Any other event name leaves kind other.
    return out;
}

}  // namespace kestrune
