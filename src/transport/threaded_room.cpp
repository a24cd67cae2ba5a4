/*
 * Implements the socket-free decision state of the threaded hub: a held-connection list in
 * acceptance order, registration metadata in first-registration order, and an optional active
 * master id. on_message is the entry point for each received message; it combines register_hello,
 * relay_targets, others and holds, and returns a ThreadedAction for the server to carry out. drop
 * and remove are the two ways a connection leaves: drop shrinks only the held list, while remove
 * also erases the metadata and releases the active master. Every call assumes the caller already
 * holds the room's lock.
 */
#include "transport/threaded_room.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "transport/messages.h"

#include <algorithm>
#include <charconv>

namespace kestrune {

ClientAddress ClientAddress::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return {"unknown", 0};
    int port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last) return {"unknown", 0};
    return {std::string(text.substr(0, colon)), port};
}

bool ThreadedRoom::admit(ConnId id, const ClientAddress& addr) {
    // A negative max_clients counts as 0, so every connection is rejected; the check runs before
    // the insert, so the held count never exceeds the limit.
    if (clients_.size() >= static_cast<std::size_t>(std::max(max_clients_, 0))) return false;
    clients_.emplace_back(id, addr);
    return true;
}

bool ThreadedRoom::holds(ConnId id) const {
    return std::any_of(clients_.begin(), clients_.end(), [id](const auto& c) { return c.first == id; });
}

std::optional<ConnId> ThreadedRoom::find(const ClientAddress& addr) const {
    for (const auto& [id, a] : clients_) {
        if (a == addr) return id;
    }
    return std::nullopt;
}

std::string ThreadedRoom::register_hello(ConnId id, const ClientAddress& addr, const Json& payload,
                                         const std::string& role) {
    std::string assigned = role;
    // Only a "MASTER" request can claim the empty active slot; a repeated "HELLO" from the active
    // master keeps "MASTER", while any other master is demoted as long as the slot is taken.
    if (role == ROLE_MASTER) {
        if (!active_master_) {
            active_master_ = id;
        } else if (*active_master_ != id) {
            assigned = ROLE_SECONDARY_MASTER;
        }
    }
    // A non-object payload becomes an empty object; "role" and "addr" overwrite same-named keys
    // sent by the client.
    Json meta = payload.is_object() ? payload : Json::object();
    meta["role"] = assigned;
    meta["addr"] = addr.text();
    // Re-registration replaces only the meta Json in place, so the entry keeps its position and
    // its first stored addr.
    const auto it = std::find_if(meta_.begin(), meta_.end(), [id](const Registered& r) { return r.id == id; });
    if (it != meta_.end()) {
        it->meta = std::move(meta);
    } else {
        meta_.push_back({id, addr, std::move(meta)});
    }
    return assigned;
}

std::optional<std::string> ThreadedRoom::active_master_text() const {
    if (!active_master_) return std::nullopt;
    // The address comes from meta_, not clients_, so a master dropped from the held set after a
    // failed write is still reported.
    for (const auto& r : meta_) {
        if (r.id == *active_master_) return r.addr.text();
    }
    return std::nullopt;
}

std::string ThreadedRoom::sender_role(ConnId id) const {
    for (const auto& r : meta_) {
        if (r.id != id) continue;
        const Json& role = member_or_null(r.meta, "role");
        // A missing or non-string "role" reads as UNKNOWN, exactly like a connection that never
        // registered.
        return role.is_string() ? to_upper(role.get_ref<const std::string&>()) : std::string(ROLE_UNKNOWN);
    }
    return ROLE_UNKNOWN;
}

std::optional<std::vector<ConnId>> ThreadedRoom::relay_targets(ConnId sender) const {
    // A non-master sender gets nullopt, which on_message turns into an "ignored" line; an active
    // master with no slaves gets an empty vector and relays to nobody silently.
    if (!active_master_ || *active_master_ != sender) return std::nullopt;
    std::vector<ConnId> slaves;
    for (const auto& r : meta_) {
        const Json& role = member_or_null(r.meta, "role");
        if (role.is_string() && to_upper(role.get_ref<const std::string&>()) == ROLE_SLAVE) slaves.push_back(r.id);
    }
    // Sorted only for binary_search; the output follows clients_, so a dropped slave is skipped.
    // Example: clients_ [3,1,5] and slaves {5,3} give [3,5].
    std::sort(slaves.begin(), slaves.end());
    std::vector<ConnId> out;
    for (const auto& [id, addr] : clients_) {
        if (id != sender && std::binary_search(slaves.begin(), slaves.end(), id)) out.push_back(id);
    }
    return out;
}

ThreadedAction ThreadedRoom::on_message(ConnId id, const ClientAddress& addr, const std::string& kind,
                                        const Json& msg) {
    ThreadedAction action;
    if (kind == EV_HELLO) {
        const std::optional<Json> payload = message_payload(msg);
        // The throw precedes register_hello, so a bad payload leaves the room unchanged.
        if (!payload) throw ValueError("invalid HELLO: payload is not an object");
        action.role = register_hello(id, addr, *payload, hello_role(*payload));
        const Json account = hello_account(*payload);
        action.log_line = "registered " + log_cut(action.role) + " @ " + addr.text() +
                          " login=" + log_cut(log_text(member_or_null(account, "login"))) +
                          " server=" + log_cut(log_text(member_or_null(account, "server"))) +
                          " mode=" + log_cut(log_text(member_or_null(account, "trade_mode"))) +
                          " leverage=" + log_cut(log_text(member_or_null(account, "leverage")));
        // A sender cleared by a stop gets no reply, though its registration has been stored.
        if (holds(id)) action.reply = make_hello_ack_threaded(action.role, active_master_text());
        return action;
    }
    if (is_trading_event(kind)) {
        auto targets = relay_targets(id);
        if (!targets) {
            action.log_line = "ignored " + log_cut(kind) + " from non-active sender role=" + log_cut(sender_role(id)) +
                              " @ " + addr.text();
            return action;
        }
        action.targets = std::move(*targets);
        // A slave whose relay write fails loses its metadata as well.
        action.forget_failed = true;
        return action;
    }
    // Anything else reaches every held connection except the sender, registered or not.
    action.targets = others(id);
    return action;
}

std::vector<ConnId> ThreadedRoom::others(std::optional<ConnId> exclude) const {
    std::vector<ConnId> out;
    out.reserve(clients_.size());
    for (const auto& [id, addr] : clients_) {
        if (!exclude || id != *exclude) out.push_back(id);
    }
    return out;
}

void ThreadedRoom::drop(ConnId id) {
    std::erase_if(clients_, [id](const auto& c) { return c.first == id; });
}

void ThreadedRoom::remove(ConnId id) {
    drop(id);
    std::erase_if(meta_, [id](const Registered& r) { return r.id == id; });
    // The active slot is cleared only for this connection; a SECONDARY_MASTER keeps that role
    // until it sends a new "HELLO" as "MASTER".
    if (active_master_ == id) active_master_.reset();
}

std::vector<ClientAddress> ThreadedRoom::addresses() const {
    std::vector<ClientAddress> out;
    out.reserve(clients_.size());
    for (const auto& [id, addr] : clients_) out.push_back(addr);
    return out;
}

std::vector<Json> ThreadedRoom::meta_snapshot() const {
    std::vector<Json> out;
    out.reserve(meta_.size());
    for (const auto& r : meta_) out.push_back(r.meta);
    return out;
}

}  // namespace kestrune
