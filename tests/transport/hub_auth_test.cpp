// The authenticating hub's decisions without sockets: the accounts file, the key check, the
// session rules of HubAuth, and the per-connection limits.
#include "transport/hub_auth.h"
#include "core/errors.h"
#include "core/utils.h"
#include "transport/hub_accounts.h"
#include "transport/messages.h"
#include "transport/peer_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace kestrune;

namespace {

// Every test key contains the text key-0123, which HelloDecisions searches log lines for.
const std::string MASTER_KEY = "master-key-0123456789";
const std::string DESK_KEY = "desk-key-0123456789";
const std::string SLAVE_KEY = "slave-key-0123456789";
const std::string ANY_KEY = "any-key-0123456789";

// Four accounts, with keys stored as SHA-256 hex digests. alice may only be a master. desk may be
// master or slave, lists master id desk-1 and spells one role in lower case. bob may be a slave of
// 501@Demo-1, and tap may follow any master through the "*" entry.
std::string accounts_text() {
    return R"({"accounts": [
      {"name": "alice", "key_sha256": ")" +
           sha256_hex(MASTER_KEY) + R"(", "roles": ["MASTER"]},
      {"name": "desk", "key_sha256": ")" +
           sha256_hex(DESK_KEY) + R"(", "roles": ["master", "SLAVE"],
       "master_ids": ["desk-1"]},
      {"name": "bob", "key_sha256": ")" +
           sha256_hex(SLAVE_KEY) + R"(", "roles": ["SLAVE"],
       "master_ids": ["501@Demo-1"]},
      {"name": "tap", "key_sha256": ")" +
           sha256_hex(ANY_KEY) + R"(", "roles": ["SLAVE"], "master_ids": ["*"]}
    ]})";
}

// Builds a HELLO for the account with login 501 on server Demo-1. Members of extra overwrite those
// of the payload, so {"account": {}} removes the trading account. The key goes under
// auth.account_key, or in a top-level account_key member when in_auth is false, and both forms are
// accepted.
Json hello(const std::string& key, const std::string& role, Json extra = Json::object(),
           bool in_auth = true) {
    Json payload =
        Json::object({{"role", role}, {"account", {{"login", 501}, {"server", "Demo-1"}}}});
    for (auto& [k, v] : extra.items()) payload[k] = v;
    Json m = make_hub_message(EV_HELLO, payload);
    if (in_auth) {
        m["auth"] = Json::object({{"account_key", key}});
    } else {
        m["account_key"] = key;
    }
    return m;
}

// Builds an event naming master ticket 1. With a token it carries auth.session_token; without one
// it has no auth member at all.
Json event(const std::string& kind, const std::optional<std::string>& token) {
    Json m = make_hub_message(kind, Json::object({{"master_ticket", 1}, {"symbol", "EURUSD"}}));
    if (token) m["auth"] = Json::object({{"session_token", *token}});
    return m;
}

// One authenticator over the accounts above, and verbs for the test. Connections have short
// names (each its address text as well, unless a case gives another); the authenticator knows
// them by the id that accept gives each, as the server does.
class HubAuthTest : public ::testing::Test {
  protected:
    // The 5.0 is the time a new connection has to send its HELLO: overdue lists a connection from
    // exactly five seconds after its accept.
    HubAuth auth{std::make_shared<const Accounts>(Accounts::parse(accounts_text())), 5.0};
    // The test clock in seconds; say passes it as the time of each message.
    double now = 1000.0;
    // Ids start at 1 because id() returns 0 for a name never accepted.
    ConnId next_id = 1;
    // Maps each test name to the id of its newest connection.
    std::map<std::string, ConnId> ids;

    // A new connection `conn` from `addr` (its name when empty): a name used again names the
    // newer connection.
    ConnId accept(const std::string& conn, double at, const std::string& addr = {}) {
        // The address defaults to the name, so log lines in the tests name the connection.
        ids[conn] = next_id;
        auth.on_accept(next_id, addr.empty() ? conn : addr, at);
        return next_id++;
    }
    ConnId id(const std::string& conn) const {
        const auto it = ids.find(conn);
        return it == ids.end() ? 0 : it->second;  // 0: never accepted
    }
    // Turns ids back into names by scanning the map, which keeps names sorted. A name whose entry
    // now holds a newer id is not returned for its old one.
    std::vector<std::string> names(const std::vector<ConnId>& conns) const {
        std::vector<std::string> out;
        for (const auto& [name, c] : ids) {
            if (std::find(conns.begin(), conns.end(), c) != conns.end()) out.push_back(name);
        }
        return out;  // in name order
    }

    // Passes the kind from message_kind, the message and the current test time, as the server does
    // for each frame.
    AuthStep say(const std::string& conn, const Json& msg) {
        return auth.on_message(id(conn), message_kind(msg), msg, now);
    }
    // A connection with an accepted "HELLO"; its token.
    std::string session(const std::string& conn, const std::string& key, const std::string& role,
                        Json extra = Json::object(), const std::string& addr = {}) {
        accept(conn, now, addr);
        // A HELLO that is not accepted fails the test here, and the function then returns an empty
        // token.
        const AuthStep step = say(conn, hello(key, role, std::move(extra)));
        EXPECT_EQ(step.verdict, AuthStep::Verdict::pass);
        return step.token.value_or("");
    }
};

TEST(AccountsFile, RefusesWhatItCannotUseWithTheAccountAndMemberNamed) {
    // A valid digest to reuse; abc is too short to pass as one.
    const std::string h = sha256_hex("k");
    struct Case {
        std::string text;
        std::string error_part;
    } cases[] = {
        {"{", "accounts file is not JSON"},
        {R"({"users": []})", "an array \"accounts\""},
        {R"({"accounts": [{"key_sha256": ")" + h + R"(", "roles": ["SLAVE"]}]})",
         "account 1: \"name\""},
        {R"({"accounts": [{"name": "a", "key_sha256": "abc", "roles": ["SLAVE"]}]})",
         "account 1 (a): \"key_sha256\""},
        {R"({"accounts": [{"name": "a", "key_sha256": ")" + h + R"(", "roles": []}]})",
         "\"roles\" must list"},
        {R"({"accounts": [{"name": "a", "key_sha256": ")" + h + R"(", "roles": ["ADMIN"]}]})",
         "unknown role ADMIN"},
        {R"({"accounts": [{"name": "a", "key_sha256": ")" + h +
             R"(", "roles": ["SLAVE"], "master_ids": [5]}]})",
         "\"master_ids\" must hold"},
        {R"({"accounts": [{"name": "a", "key_sha256": ")" + h + R"(", "roles": ["SLAVE"]},
                          {"name": "a", "key_sha256": ")" +
             sha256_hex("j") + R"(", "roles": ["SLAVE"]}]})",
         "account 2 (a): name used twice"},
        {R"({"accounts": [{"name": "a", "key_sha256": ")" + h + R"(", "roles": ["SLAVE"]},
                          {"name": "b", "key_sha256": ")" +
             h + R"(", "roles": ["SLAVE"]}]})",
         "account 2 (b): \"key_sha256\" used by another"},
    };
    // Each text must be refused with a ValueError whose message contains the expected part.
    // Accounts are numbered from 1, and each is named once its name is known.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Accounts::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
        }
    }
    // A file that cannot be read is refused with ValueError as well.
    EXPECT_THROW(Accounts::load_file("/nonexistent.invalid/accounts.json"), ValueError);
}

TEST(AccountsFile, FindsAnAccountByItsKeyOnly) {
    const Accounts a = Accounts::parse(accounts_text());
    ASSERT_EQ(a.size(), 4u);
    ASSERT_NE(a.find_by_key(MASTER_KEY), nullptr);
    EXPECT_EQ(a.find_by_key(MASTER_KEY)->name, "alice");
    // Roles are normalized to upper case, so desk's "master" is stored as MASTER.
    EXPECT_EQ(a.find_by_key(DESK_KEY)->roles, (std::vector<std::string>{"MASTER", "SLAVE"}));
    // Neither an empty key nor the right key with a trailing space matches any account.
    EXPECT_EQ(a.find_by_key(""), nullptr);
    EXPECT_EQ(a.find_by_key(sha256_hex(MASTER_KEY)), nullptr);  // the hash is not the key
    EXPECT_EQ(a.find_by_key(MASTER_KEY + " "), nullptr);
}

TEST(AccountsFile, NewKeysAreRandomAndHexadecimal) {
    const std::string k1 = new_account_key();
    const std::string k2 = new_account_key();
    // A key is 64 lowercase hex digits, and two calls give different keys.
    EXPECT_EQ(k1.size(), 64u);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Strings of different lengths compare unequal, even when one is a prefix of the other.
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST_F(HubAuthTest, HelloDecisions) {
    // Each case pairs a HELLO with its expected verdict and reason, and an empty reason goes with
    // pass. alice has no master_ids list, so she passes under her derived id but not with an
    // explicit one. desk passes only with master_id desk-1.
    struct Case {
        const char* what;
        Json msg;
        AuthStep::Verdict verdict;
        std::string reason;
    } cases[] = {
        {"master key, derived id", hello(MASTER_KEY, "MASTER"), AuthStep::Verdict::pass, ""},
        {"key in the top-level member", hello(MASTER_KEY, "MASTER", Json::object(), false),
         AuthStep::Verdict::pass, ""},
        {"unknown key", hello("nobody", "MASTER"), AuthStep::Verdict::deny, "unknown key"},
        {"no key", make_hub_message(EV_HELLO, Json::object({{"role", "MASTER"}})),
         AuthStep::Verdict::deny, "unknown key"},
        {"a master key as slave", hello(MASTER_KEY, "SLAVE"), AuthStep::Verdict::deny,
         "role not allowed"},
        {"a slave key as master", hello(SLAVE_KEY, "MASTER"), AuthStep::Verdict::deny,
         "role not allowed"},
        {"no role", hello(SLAVE_KEY, ""), AuthStep::Verdict::deny, "role not allowed"},
        {"explicit id without a list", hello(MASTER_KEY, "MASTER", {{"master_id", "501@Demo-1"}}),
         AuthStep::Verdict::deny, "master id not allowed"},
        {"listed id", hello(DESK_KEY, "MASTER", {{"master_id", "desk-1"}}), AuthStep::Verdict::pass,
         ""},
        {"derived id not listed", hello(DESK_KEY, "MASTER"), AuthStep::Verdict::deny,
         "master id not allowed"},
        {"other id not listed", hello(DESK_KEY, "MASTER", {{"trader_id", "desk-2"}}),
         AuthStep::Verdict::deny, "master id not allowed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string conn = "127.0.0.1:" + std::to_string(1000 + n++);
        accept(conn, now);
        const AuthStep step = say(conn, c.msg);
        EXPECT_EQ(step.verdict, c.verdict);
        EXPECT_EQ(step.reason, c.reason);
        if (c.verdict == AuthStep::Verdict::deny) {
            // A denial carries an AUTH_DENIED reply with the same reason, creates no session and
            // logs a line that starts with the connection's address.
            ASSERT_TRUE(step.reply);
            EXPECT_EQ((*step.reply)["event"], EV_AUTH_DENIED);
            EXPECT_EQ((*step.reply)["payload"]["reason"], c.reason);
            EXPECT_FALSE(auth.has_session(id(conn)));
            EXPECT_EQ(step.log_line.rfind("auth denied " + conn, 0), 0u) << step.log_line;
        } else {
            // A pass carries a session token of 32 lowercase hex digits.
            ASSERT_TRUE(step.token);
            EXPECT_EQ(step.token->size(), 32u);
            EXPECT_EQ(step.token->find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        // No key and no token in what goes to the log.
        EXPECT_EQ(step.log_line.find("key-0123"), std::string::npos);
    }
}

TEST_F(HubAuthTest, TokensBelongToOneConnection) {
    const std::string a = session("10.0.0.1:1", MASTER_KEY, "MASTER");
    const std::string b = session("10.0.0.1:2", MASTER_KEY, "MASTER");
    // The same key on two connections gives two different tokens.
    EXPECT_NE(a, b);
    // A repeated "HELLO" on the same connection keeps its token.
    EXPECT_EQ(say("10.0.0.1:1", hello(MASTER_KEY, "MASTER")).token, a);

    // With the connection's own token an event passes, whatever its kind.
    EXPECT_EQ(say("10.0.0.1:1", event("OPEN", a)).verdict, AuthStep::Verdict::pass);
    EXPECT_EQ(say("10.0.0.1:1", event("snapshot", a)).verdict, AuthStep::Verdict::pass);
    // Connection 2 presenting connection 1's token is dropped, and the log line does not repeat
    // the token.
    const AuthStep stolen = say("10.0.0.1:2", event("OPEN", a));
    EXPECT_EQ(stolen.verdict, AuthStep::Verdict::drop);
    EXPECT_NE(stolen.log_line.find("does not match"), std::string::npos);
    EXPECT_EQ(stolen.log_line.find(a), std::string::npos);
    // Without a token: dropped; one warning per connection and second.
    const AuthStep none = say("10.0.0.1:1", event("CLOSE", std::nullopt));
    EXPECT_EQ(none.verdict, AuthStep::Verdict::drop);
    EXPECT_NE(none.log_line.find("no session token"), std::string::npos);
    // The second tokenless message on connection 1 logs nothing. Neither does the first one on
    // connection 2, though that connection had not been warned itself.
    EXPECT_EQ(say("10.0.0.1:1", event("CLOSE", std::nullopt)).log_line, "");
    EXPECT_EQ(say("10.0.0.1:2", event("CLOSE", std::nullopt)).log_line, "");  // warned this second
    now += 1.0;
    // Once the clock moves on by a second, connection 1 is warned again.
    EXPECT_NE(say("10.0.0.1:1", event("CLOSE", std::nullopt)).log_line, "");
    // Control messages need no token.
    EXPECT_EQ(say("10.0.0.1:2", make_hub_message(EV_HEARTBEAT, Json::object())).verdict,
              AuthStep::Verdict::pass);
}

TEST_F(HubAuthTest, FirstMessageMustBeAHelloInTime) {
    accept("c1", now);
    accept("c2", now);
    accept("c3", now + 3.0);
    const AuthStep step = say("c1", make_hub_message(EV_MASTERS_LIST_REQUEST, Json::object()));
    // A first message other than HELLO closes the connection with this reason.
    EXPECT_EQ(step.verdict, AuthStep::Verdict::close);
    EXPECT_EQ(step.reason, "auth: first message not HELLO");
    // None of the three has a session. At now + 4.9 none is due, and at now + 5.0 c1 and c2 are,
    // exactly at the deadline. c3 was accepted three seconds later and is not due until now + 8.0.
    // c1 is still listed after its close verdict, because only remove takes it away.
    EXPECT_TRUE(auth.overdue(now + 4.9).empty());
    EXPECT_EQ(names(auth.overdue(now + 5.0)),
              (std::vector<std::string>{"c1", "c2"}));  // not the later c3
    session("c4", SLAVE_KEY, "SLAVE");
    // At now + 100, c1, c2 and c3 are overdue but c4 is not, which makes three; removing c1 leaves
    // two.
    EXPECT_EQ(auth.overdue(now + 100).size(), 3u);  // a session is never overdue
    auth.remove(id("c1"));
    EXPECT_EQ(auth.overdue(now + 100).size(), 2u);
}

TEST_F(HubAuthTest, SlavesFollowOnlyWhatTheirAccountAllows) {
    session("s1", SLAVE_KEY, "SLAVE");
    session("s2", ANY_KEY, "SLAVE");
    // bob's list holds only 501@Demo-1, and tap's "*" lets s2 follow any id. An id never accepted
    // (0) may follow nothing.
    EXPECT_TRUE(auth.may_follow(id("s1"), "501@Demo-1"));
    EXPECT_FALSE(auth.may_follow(id("s1"), "desk-1"));
    EXPECT_TRUE(auth.may_follow(id("s2"), "desk-1"));
    EXPECT_FALSE(auth.may_follow(id("nobody"), "desk-1"));

    // A SUBSCRIBE to an id the account may not follow is answered here with a refusing
    // SUBSCRIBE_ACK and is not passed on.
    const AuthStep refused =
        say("s1", make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "desk-1"}})));
    EXPECT_EQ(refused.verdict, AuthStep::Verdict::reply);
    EXPECT_EQ((*refused.reply)["event"], EV_SUBSCRIBE_ACK);
    EXPECT_EQ((*refused.reply)["payload"],
              Json::parse(R"({"ok": false, "master_id": "desk-1", "msg": "not allowed"})"));
    // Allowed subscriptions pass through, including any id for tap.
    EXPECT_EQ(say("s1", make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "501@Demo-1"}})))
                  .verdict,
              AuthStep::Verdict::pass);
    EXPECT_EQ(say("s2", make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "x"}}))).verdict,
              AuthStep::Verdict::pass);
}

TEST_F(HubAuthTest, ReloadClosesTheSessionsThatTheNewAccountsNoLongerAllow) {
    session("m1", MASTER_KEY, "MASTER");
    session("d1", DESK_KEY, "MASTER", {{"master_id", "desk-1"}});
    session("s1", SLAVE_KEY, "SLAVE");
    // alice's key changes, desk loses its master id, bob stays as he was.
    const std::string text = R"({"accounts": [
      {"name": "alice", "key_sha256": ")" +
                             sha256_hex("new") + R"(", "roles": ["MASTER"]},
      {"name": "desk", "key_sha256": ")" +
                             sha256_hex(DESK_KEY) +
                             R"(", "roles": ["MASTER"], "master_ids": ["desk-2"]},
      {"name": "bob", "key_sha256": ")" +
                             sha256_hex(SLAVE_KEY) + R"(", "roles": ["SLAVE"], "master_ids": []}
    ]})";
    // replace_accounts returns the connections whose sessions the new accounts no longer allow. m1
    // goes because alice's key now has another digest, and d1 because desk-1 has left desk's list.
    // s1 stays open, but bob's empty list lets it follow nothing. names gives d1 before m1 in name
    // order.
    const auto closed =
        auth.replace_accounts(std::make_shared<const Accounts>(Accounts::parse(text)));
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(names(closed), (std::vector<std::string>{"d1", "m1"}));
    EXPECT_FALSE(auth.may_follow(id("s1"), "501@Demo-1"));  // bob follows nobody now
}

TEST_F(HubAuthTest, ASessionBelongsToItsConnectionNotToItsAddress) {
    // A slave reconnects from the address of its ended connection before that one is removed.
    const std::string addr = "127.0.0.1:6000";
    const std::string old_token = session("old", SLAVE_KEY, "SLAVE", Json::object(), addr);
    // Both connections share one address, yet each gets its own session under its own account:
    // bob's for old, tap's for new.
    const std::string new_token = session("new", ANY_KEY, "SLAVE", Json::object(), addr);
    EXPECT_NE(old_token, new_token);
    EXPECT_FALSE(auth.may_follow(id("old"), "desk-1"));  // each under its own account
    EXPECT_TRUE(auth.may_follow(id("new"), "desk-1"));

    // The late removal of the ended connection leaves the newer one's session alone.
    auth.remove(id("old"));
    EXPECT_FALSE(auth.has_session(id("old")));
    EXPECT_TRUE(auth.has_session(id("new")));
    EXPECT_TRUE(auth.may_follow(id("new"), "desk-1"));
    // After the removal only the newer connection is counted.
    EXPECT_EQ(auth.size(), 1u);
    // Log lines still name the address.
    const AuthStep dropped = say("new", event("OPEN", std::nullopt));
    EXPECT_EQ(dropped.verdict, AuthStep::Verdict::drop);
    // The line gives the word dropped, the event kind, an @ with the address given at accept, then
    // the reason.
    EXPECT_EQ(dropped.log_line, "dropped OPEN @ " + addr + ": no session token");
    // A master without a trading account derives its id from its address text.
    const std::string text =
        R"({"accounts": [{"name": "m", "key_sha256": ")" + sha256_hex(MASTER_KEY) +
        R"(", "roles": ["MASTER"], "master_ids": ["master@)" + addr + R"("]}]})";
    // A second authenticator whose only account lists master@ followed by the address. Connection
    // 99 is accepted directly from that address.
    HubAuth listed{std::make_shared<const Accounts>(Accounts::parse(text)), 5.0};
    listed.on_accept(99, addr, now);
    // The empty account member replaces login and server, so the master id is derived from the
    // address and matches the listed one.
    const Json anonymous = hello(MASTER_KEY, "MASTER", {{"account", Json::object()}});
    EXPECT_EQ(listed.on_message(99, EV_HELLO, anonymous, now).verdict, AuthStep::Verdict::pass);
}

TEST(PeerLimits, EachLimitClosesOnlyPastItsBudget) {
    PeerLimitsConfig cfg;
    cfg.messages_per_s = 10;
    cfg.bytes_per_s = 4.0 * 1024 * 1024;
    cfg.hellos_per_min = 3;
    PeerMeter m(cfg, 0.0);
    // Ten messages at time 0 fill the budget of ten per second, and the eleventh is refused with
    // the limit's name.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.on_message(false, 0.0)) << i;
    EXPECT_EQ(m.on_message(false, 0.0), "limit: messages per second");
    // At 0.2 s, ten per second times 0.2 gives two messages back, so two more pass.
    EXPECT_FALSE(m.on_message(false, 0.2));  // two more have come back after 0.2 s
    EXPECT_FALSE(m.on_message(false, 0.2));

    PeerMeter h(cfg, 0.0);
    // Each HELLO counts as a message too, but three stay under ten per second. The fourth within a
    // minute breaks the HELLO limit.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.on_message(true, 0.0 + i * 0.01));
    EXPECT_EQ(h.on_message(true, 0.05), "limit: HELLOs per minute");
    // Three per minute returns one HELLO every 20 seconds, so one passes at 20.1 s.
    EXPECT_FALSE(h.on_message(true, 20.1));  // one HELLO back every 20 s

    PeerMeter b(cfg, 0.0);
    // 4 MiB at once fills the byte budget exactly, and one byte more is refused. After 0.5 s half
    // the budget, 2 MiB, is back, which is enough for 1 MiB.
    EXPECT_FALSE(b.on_bytes(4 * 1024 * 1024, 0.0));
    EXPECT_EQ(b.on_bytes(1, 0.0), "limit: bytes per second");
    EXPECT_FALSE(b.on_bytes(1024 * 1024, 0.5));

    // A limit of 0 is no limit; the largest frame always fits a small byte budget.
    PeerLimitsConfig off;
    // Zero turns off the message and HELLO limits, so 100000 HELLOs at one instant all pass.
    off.messages_per_s = 0;
    off.bytes_per_s = 100;
    off.hellos_per_min = 0;
    PeerMeter o(off, 0.0);
    for (int i = 0; i < 100000; ++i) ASSERT_FALSE(o.on_message(true, 0.0));
    EXPECT_FALSE(o.on_bytes(2 * 1024 * 1024, 0.0));
}

}  // namespace
