// The hub's control messages: the builders of every message that a hub server writes itself,
// and the readers of what a hub takes from a received message. Both hub servers (TCPServer,
// AsyncTCPServer) use them; the master application builds its own "HELLO".
//
// Every function here is pure and thread-safe. Readers throw ValueError with a text of their
// own for a member that cannot be read; the servers end that connection.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Message kinds ("event"), always written in upper case.
inline constexpr const char* EV_HELLO = "HELLO";
inline constexpr const char* EV_HELLO_ACK = "HELLO_ACK";
inline constexpr const char* EV_AUTH_DENIED = "AUTH_DENIED";
inline constexpr const char* EV_HEARTBEAT = "HEARTBEAT";
inline constexpr const char* EV_HEARTBEAT_ACK = "HEARTBEAT_ACK";
inline constexpr const char* EV_MASTERS_LIST_REQUEST = "MASTERS_LIST_REQUEST";
inline constexpr const char* EV_MASTERS_LIST_RESPONSE = "MASTERS_LIST_RESPONSE";
inline constexpr const char* EV_SUBSCRIBE = "SUBSCRIBE";
inline constexpr const char* EV_SUBSCRIBE_ACK = "SUBSCRIBE_ACK";
// A master's open positions, sent beside its trading events to a hub that offers CAP_RESYNC.
inline constexpr const char* EV_SNAPSHOT = "SNAPSHOT";
// The "hub_caps" entry of a hub that keeps each master's last snapshot for its slaves.
inline constexpr const char* CAP_RESYNC = "resync";

// Roles of a hub connection.
inline constexpr const char* ROLE_MASTER = "MASTER";
inline constexpr const char* ROLE_SLAVE = "SLAVE";
inline constexpr const char* ROLE_SECONDARY_MASTER = "SECONDARY_MASTER";
inline constexpr const char* ROLE_UNKNOWN = "UNKNOWN";

// The protocol version of everything this system writes.
inline constexpr int PROTOCOL_VERSION = 2;

// ---- Readers --------------------------------------------------------------------------------

// ASCII upper case; other bytes (UTF-8 sequences included) stay as they are (core's
// ascii_upper, under the name the hub code has always used).
std::string to_upper(std::string_view text);

// A value counts as empty when it is missing, null, false, the number zero, the empty text, an
// empty array or an empty object.
bool is_empty_value(const Json& value);

// The member `name` of `obj`, or null when `obj` is not an object or lacks it (core's
// json_member).
const Json& member_or_null(const Json& obj, std::string_view name);

// "OPEN", "CLOSE", "PARTIAL_CLOSE", "MODIFY_SLTP" or "BE" (already upper-cased).
bool is_trading_event(std::string_view kind);

// The kind: "event" upper-cased; the empty text when "event" is missing or empty (null, false,
// 0, [] or {}). Throws ValueError when "event" is a non-empty value that is not text.
std::string message_kind(const Json& msg);

// "payload" when it is an object, an empty object when it is missing or null, nothing when it
// holds another JSON type (the caller decides: the threaded server ends the connection).
std::optional<Json> message_payload(const Json& msg);

// The role of a "HELLO" payload: the first non-empty of "role" and "client_type", else
// "UNKNOWN", upper-cased. Throws ValueError when that value is not text.
std::string hello_role(const Json& payload);

// The "account" object of a "HELLO" payload; an empty object when it is missing, null or not an
// object.
Json hello_account(const Json& payload);

// The protocol version of a "HELLO" (its top-level "version"): an empty value gives 1, true
// gives 1, a number its whole part (cut toward zero), a text holding a whole decimal number
// (blanks around it allowed) that number. Throws ValueError for anything else.
long long hello_protocol_version(const Json& msg);

// The duplicate-table key of a message: nothing when its "msg_id" is empty (never a repetition,
// never recorded); otherwise a text that tells a text id from any other value (5 is not "5").
std::optional<std::string> dedup_key(const Json& msg);

// ---- Builders (the hub's own messages: "version" 2, "event", "ts", a fresh "msg_id",
// "payload", in this order) -----------------------------------------------------------------

Json make_hub_message(std::string_view event, Json payload);

// Threaded server form: {"role", "active_master"} (null when there is none).
Json make_hello_ack_threaded(const std::string& role, const std::optional<std::string>& active_master);

// Event-loop server form: {"role", "master_id", "default_master_id", "hub_caps"}.
Json make_hello_ack_registry(const std::string& role, const std::optional<std::string>& master_id,
                             const std::optional<std::string>& default_master_id);

// {"server_ts": utc_iso()}.
Json make_heartbeat();
// {"ok": true}.
Json make_heartbeat_ack();

// One entry of "masters": {"master_id", "login", "server", "addr"}; login and server as sent.
Json make_master_entry(const std::string& master_id, const Json& login, const Json& server,
                       const std::string& addr);
// {"masters": entries (an array), "default_master_id"}.
Json make_masters_list_response(Json masters, const std::optional<std::string>& default_master_id);

// Refusal form: {"ok": false, "msg": "only slaves can subscribe"}.
Json make_subscribe_refusal();
// Result form: {"ok", "master_id" (as received, null when absent), "msg"}.
Json make_subscribe_result(bool ok, const Json& requested_master_id);

}  // namespace kestrune
