// The authenticating hub's decisions, without sockets: which connection has proven which
// account, what its session token is, and what each received message may do. The server asks
// before its room sees a message and acts on the answer; times ("now") come in as seconds of a
// steady clock.
//
// Rules:
// - The first message of a connection must be a "HELLO", within hello_timeout_s of its
//   acceptance; anything else first closes the connection.
// - A "HELLO" is accepted when its key ("auth"."account_key", else "account_key") belongs to an
//   account that holds the role it asks for and, for a MASTER, may register as the master id the
//   hub derives. A refusal names its reason ("unknown key", "role not allowed", "master id not
//   allowed") in an "AUTH_DENIED"; the server writes it and closes the connection.
// - An accepted "HELLO" is granted a session token: 128 random bits as 32 hex digits, fresh for
//   each connection, kept when the same connection says "HELLO" again under the same account.
// - Trading events and "SNAPSHOT"s pass only with "auth"."session_token" equal to the sender
//   connection's token (compared in constant time); others are dropped, and the server logs one
//   WARNING per connection and second at most.
// - "SUBSCRIBE" to a master id the account may not follow is answered "not allowed".
// - A slave receives a master's trading events only when its account may follow that master.
//
// Connections are named by their ConnId (transport/conn_id.h); their address text is kept for
// log lines and for the master id derived from it.
//
// No key and no token ever leaves this class in a log text. Not thread-safe: the server's thread
// only.
#pragma once

#include "core/json.h"
#include "transport/conn_id.h"
#include "transport/hub_accounts.h"
#include "transport/messages.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune {

struct AuthStep {
    enum class Verdict {
        pass,   // the room handles the message (for a "HELLO": add `token` to its "HELLO_ACK")
        drop,   // dropped; log `log_line` at WARNING when it is not empty
        reply,  // `reply` goes back to the sender; the room does not see the message
        deny,   // `reply` ("AUTH_DENIED") is written, then the connection closes
        close,  // the connection closes at once, `reason` in its log line
    };
    Verdict verdict = Verdict::pass;
    std::optional<Json> reply;
    std::optional<std::string> token;
    std::string reason;    // deny, close
    std::string log_line;  // WARNING text (drop, deny, close); never holds a key or a token
};

class HubAuth {
  public:
    explicit HubAuth(std::shared_ptr<const Accounts> accounts, double hello_timeout_s = 5.0);

    // A new connection `id` from `addr` ("{ip}:{port}"), accepted at `now`.
    void on_accept(ConnId id, const std::string& addr, double now);
    // The connection has gone.
    void remove(ConnId id);

    // What `msg`, received from `id`, may do. `kind` is its upper-cased "event". Throws
    // ValueError for a "HELLO" whose role cannot be read (the server ends the connection).
    AuthStep on_message(ConnId id, const std::string& kind, const Json& msg, double now);

    // Whether the connection `id` may receive the trading events of `master_id`: its account
    // may follow that master. False for a connection without a session.
    bool may_follow(ConnId id, const std::string& master_id) const;

    // The connection `id` has been granted a session.
    bool has_session(ConnId id) const;

    // Connections that have not been granted a session within hello_timeout_s.
    std::vector<ConnId> overdue(double now) const;

    // New accounts (a reload). Returns the connections whose session the new accounts no longer
    // allow (the account, its key, its role or its master id is gone), for the server to close.
    std::vector<ConnId> replace_accounts(std::shared_ptr<const Accounts> accounts);

    const Accounts& accounts() const { return *accounts_; }
    std::size_t size() const { return conns_.size(); }

    // The key that a "HELLO" presents: "auth"."account_key" when it is a non-empty text, else
    // the top-level "account_key"; empty when neither is.
    static std::string presented_key(const Json& msg);

  private:
    struct Conn {
        std::string addr;
        double accepted = 0.0;
        bool authenticated = false;
        std::string account;  // name
        std::string key_sha256;
        std::string role;
        std::optional<std::string> master_id;
        bool master_id_explicit = false;  // named in the "HELLO", not derived
        std::string token;
        double last_warning = -1e300;
    };

    // The reason a session is not allowed, empty when it is.
    static std::string refusal(const Account* account, const std::string& role,
                               const std::optional<std::string>& master_id, bool explicit_id);
    AuthStep deny(const std::string& addr, const std::string& reason,
                  const std::string& account_name) const;

    std::shared_ptr<const Accounts> accounts_;
    double hello_timeout_s_;
    std::unordered_map<ConnId, Conn> conns_;
};

}  // namespace kestrune
