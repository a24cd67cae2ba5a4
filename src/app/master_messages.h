// The messages that the master builds and reads: the trading-event envelope, its "HELLO", and
// the reading of what a hub sends it. Pure and thread-safe; the caller supplies time and ids
// through a Stamp so that tests can fix them.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// "ts" and "msg_id" of one message.
struct Stamp {
    std::string ts;
    std::string msg_id;
};
// utc_iso() and a new uuid4().
Stamp fresh_stamp();

// The envelope of a trading event, members in this order: "version" 2, "event", "ts", "msg_id",
// "source" "MASTER", "session_id", "session_token" (null while there is none), "auth"
// {"session_token": token} only while a non-empty token is held, "payload".
Json build_event_envelope(std::string_view event, Json payload, const std::string& session_id,
                          const std::optional<std::string>& session_token, Stamp stamp);

// What a "HELLO" carries besides its stamp.
struct HelloInputs {
    std::string session_id;
    std::string account_key;  // the Account Key field as typed; trimmed here, null when empty
    std::string device_fingerprint;
    std::string app_build_id;
    std::int64_t pid = 0;
    Json account = Json::object();   // the terminal's account record; empty when not read
    Json terminal = Json::object();  // the terminal's information record; empty when not read
};

// The master's "HELLO": "version", "event", "ts", "msg_id", "source", "session_id",
// "account_key", "auth" {"account_key"}, "payload" {"role" "MASTER", "client_id", "account_key",
// "device_fingerprint", "session_id", "app" "master_tk", "app_build_id", "pid", "account"
// {login, server, name, currency, leverage, trade_mode, company}, "terminal" {path,
// community_account, connected, trade_allowed, dlls_allowed}}. Members that the records lack
// are null.
Json build_hello(const HelloInputs& in, Stamp stamp);

// What the master makes of one message from the hub.
struct HubMessage {
    enum class Kind {
        hello_ack,    // registration acknowledged; `token` when it carried a non-empty one
        auth_denied,  // refused; `reason` ("denied" when none was given)
        other,        // anything else: ignored without a word
        malformed,    // cannot be read; `problem` says why (logged once, then ignored)
    };
    Kind kind = Kind::other;
    std::optional<std::string> token;
    std::string reason;
    std::string problem;
};

// Reads `msg`: its "event" upper-cased (missing or empty: no kind) decides. Never throws.
HubMessage read_hub_message(const Json& msg);

}  // namespace kestrune
