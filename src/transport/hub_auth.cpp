/*
 * Tracks each accepted connection from acceptance to a proven account and decides, message by
 * message, whether it passes, is dropped, is answered or ends the connection. on_accept must come
 * first for a connection, and its first message must be a HELLO, whose key, role and master id
 * refusal checks. The state kept in conns_ is what may_follow, has_session, overdue and
 * replace_accounts read; the last of these re-runs refusal against reloaded accounts.
 */
#include "transport/hub_auth.h"

#include "core/log_safe.h"
#include "transport/messages.h"
#include "transport/registry_room.h"

namespace kestrune {

namespace {

constexpr std::size_t TOKEN_BYTES = 16;  // 128 bits

bool needs_token(const std::string& kind) {
    return is_trading_event(kind) || kind == EV_SNAPSHOT;
}

bool has_explicit_master_id(const Json& payload) {
    // Any of these three members, when not empty, counts as the master naming its own id.
    for (const char* name : {"master_id", "trader_id", "id"}) {
        if (!is_empty_value(member_or_null(payload, name))) return true;
    }
    return false;
}

const std::string* text_member(const Json& obj, const char* name) {
    const Json& v = member_or_null(obj, name);
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return nullptr;
    return &v.get_ref<const std::string&>();
}

}  // namespace

HubAuth::HubAuth(std::shared_ptr<const Accounts> accounts, double hello_timeout_s)
    : accounts_(std::move(accounts)), hello_timeout_s_(hello_timeout_s) {
    // A null list is replaced by an empty one, so every key is then unknown and every HELLO is
    // denied.
    if (!accounts_) accounts_ = std::make_shared<const Accounts>();
}

void HubAuth::on_accept(ConnId id, const std::string& addr, double now) {
    Conn c;
    c.addr = addr;
    c.accepted = now;
    conns_[id] = std::move(c);
}

void HubAuth::remove(ConnId id) {
    conns_.erase(id);
}

std::string HubAuth::presented_key(const Json& msg) {
    if (const std::string* k = text_member(member_or_null(msg, "auth"), "account_key")) return *k;
    if (const std::string* k = text_member(msg, "account_key")) return *k;
    return {};
}

std::string HubAuth::refusal(const Account* account, const std::string& role,
                             const std::optional<std::string>& master_id, bool explicit_id) {
    if (account == nullptr) return "unknown key";
    if (!account->has_role(role)) return "role not allowed";
    if (role == ROLE_MASTER) {
        // Without a list, the master registers under the id the hub derives from its trading
        // account (or its address); an id it names itself must be listed.
        const bool allowed = account->master_ids.empty()
                                 ? !explicit_id
                                 : master_id && account->lists_master_id(*master_id);
        // An account with an empty list is allowed only when the HELLO names no id. With a list,
        // the id from _make_master_id must be in it, or the list must hold "*".
        if (!allowed) return "master id not allowed";
    }
    return {};
}

AuthStep HubAuth::deny(const std::string& addr, const std::string& reason,
                       const std::string& account_name) const {
    AuthStep step;
    step.verdict = AuthStep::Verdict::deny;
    step.reason = reason;
    step.reply = make_hub_message(EV_AUTH_DENIED, Json::object({{"reason", reason}}));
    step.log_line = "auth denied " + addr +
                    (account_name.empty() ? "" : " account=" + log_cut(account_name, 80)) + ": " +
                    reason;
    return step;
}

AuthStep HubAuth::on_message(ConnId id, const std::string& kind, const Json& msg, double now) {
    const auto it = conns_.find(id);
    // A connection that was never passed to on_accept, or was already removed, is closed.
    if (it == conns_.end()) {
        AuthStep step;
        step.verdict = AuthStep::Verdict::close;
        step.reason = "auth: no session";
        return step;
    }
    Conn& c = it->second;

    if (kind == EV_HELLO) {
        const Json& raw = member_or_null(msg, "payload");
        const Json payload = raw.is_object() ? raw : Json::object();
        const std::string role = hello_role(payload);
        const Account* account = accounts_->find_by_key(presented_key(msg));
        const bool explicit_id = has_explicit_master_id(payload);
        std::optional<std::string> master_id;
        if (role == ROLE_MASTER) master_id = RegistryRoom::_make_master_id(payload, c.addr);
        const std::string why = refusal(account, role, master_id, explicit_id);
        if (!why.empty()) return deny(c.addr, why, account ? account->name : std::string());

        // A second HELLO from this connection under the same account keeps its token; any other
        // account gets a new one. Every field is overwritten from this HELLO.
        const bool same_session = c.authenticated && c.account == account->name;
        c.authenticated = true;
        c.account = account->name;
        c.key_sha256 = account->key_sha256;
        c.role = role;
        c.master_id = master_id;
        c.master_id_explicit = explicit_id;
        if (!same_session) c.token = random_hex(TOKEN_BYTES);
        AuthStep step;
        step.token = c.token;
        return step;
    }

    if (!c.authenticated) {
        AuthStep step;
        step.verdict = AuthStep::Verdict::close;
        step.reason = "auth: first message not HELLO";
        return step;
    }

    if (needs_token(kind)) {
        const std::string* token = text_member(member_or_null(msg, "auth"), "session_token");
        // A match passes with the default verdict; a missing, non-text or empty token counts as
        // absent.
        if (token != nullptr && constant_time_equal(*token, c.token)) return {};
        AuthStep step;
        step.verdict = AuthStep::Verdict::drop;
        // At most one warning per connection per second: after one at 10.0, a drop at 10.5 is
        // silent and one at 11.0 logs. The start value of last_warning lets the first drop log.
        if (now - c.last_warning >= 1.0) {
            c.last_warning = now;
            step.log_line =
                "dropped " + log_cut(kind, 40) + " @ " + c.addr + ": " +
                (token == nullptr ? "no session token" : "session token does not match");
        }
        return step;
    }

    if (kind == EV_SUBSCRIBE && c.role == ROLE_SLAVE) {
        const Json& requested = member_or_null(member_or_null(msg, "payload"), "master_id");
        // What the room refuses on its own ("master not found") stays the room's answer.
        if (requested.is_string() && !requested.get_ref<const std::string&>().empty()) {
            // The account is looked up again by name, so a reload that removed it, or removed its
            // right to this master, refuses the subscription.
            const Account* account = accounts_->find_by_name(c.account);
            if (account == nullptr ||
                !account->lists_master_id(requested.get_ref<const std::string&>())) {
                AuthStep step;
                step.verdict = AuthStep::Verdict::reply;
                Json payload = Json::object();
                payload["ok"] = false;
                payload["master_id"] = requested;
                payload["msg"] = "not allowed";
                step.reply = make_hub_message(EV_SUBSCRIBE_ACK, std::move(payload));
                return step;
            }
        }
    }
    // Everything else passes to the room, including a SUBSCRIBE without a master id and any
    // SUBSCRIBE from a master.
    return {};
}

bool HubAuth::may_follow(ConnId id, const std::string& master_id) const {
    const auto it = conns_.find(id);
    // Only authenticated connections may follow, and the current accounts decide.
    if (it == conns_.end() || !it->second.authenticated) return false;
    const Account* account = accounts_->find_by_name(it->second.account);
    return account != nullptr && account->lists_master_id(master_id);
}

bool HubAuth::has_session(ConnId id) const {
    const auto it = conns_.find(id);
    return it != conns_.end() && it->second.authenticated;
}

std::vector<ConnId> HubAuth::overdue(double now) const {
    std::vector<ConnId> out;
    for (const auto& [id, c] : conns_) {
        // An authenticated connection is never overdue; with a 5 s limit, one accepted at 100.0 is
        // listed from 105.0 on.
        if (!c.authenticated && now - c.accepted >= hello_timeout_s_) out.push_back(id);
    }
    return out;
}

std::vector<ConnId> HubAuth::replace_accounts(std::shared_ptr<const Accounts> accounts) {
    // The list is swapped before the loop, so each session is judged against the new accounts.
    accounts_ = accounts ? std::move(accounts) : std::make_shared<const Accounts>();
    std::vector<ConnId> out;
    for (const auto& [id, c] : conns_) {
        if (!c.authenticated) continue;
        const Account* account = accounts_->find_by_name(c.account);
        // A same-named account whose key hash changed counts as unknown, so refusal gives "unknown
        // key" and the session is listed.
        if (account != nullptr && !constant_time_equal(account->key_sha256, c.key_sha256))
            account = nullptr;
        // The role and master id stored at HELLO are checked again, as if the HELLO had come
        // again.
        if (!refusal(account, c.role, c.master_id, c.master_id_explicit).empty()) out.push_back(id);
    }
    return out;
}

}  // namespace kestrune
