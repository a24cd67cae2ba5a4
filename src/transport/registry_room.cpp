/*
 * Keeps the event-loop hub's registry: one record per admitted connection, the ordered list of
 * local master ids with their owning connection, the default master, each master's last snapshot,
 * and the masters reported by other hubs with an expiry time. The server admits a connection,
 * passes each message's upper-cased kind to on_message, carries out the returned RoomAction and
 * calls remove on close, which also gives up the master id that connection owned. HELLO registers
 * a role, SUBSCRIBE changes a slave's chosen master, and trading events and snapshots from an
 * owning master go to the slaves that follow it.
 */
#include "transport/registry_room.h"

#include "core/log_safe.h"
#include "transport/messages.h"

#include <algorithm>

namespace kestrune {

namespace {

// Until a HELLO replaces it, a record reads as an UNKNOWN peer speaking protocol 1 with no
// account.
Json initial_meta() {
    Json meta = Json::object();
    meta["role"] = ROLE_UNKNOWN;
    meta["account"] = Json::object();
    meta["protocol_v"] = 1;
    return meta;
}

// A text unchanged, a number in its decimal form, anything else as compact JSON.
std::string id_text(const Json& v) {
    // A login of 12345 gives "12345", so with server "Demo" a master id becomes "12345@Demo".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return log_text(v);
    return json_dump(v);
}

Json text_or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

RegistryRoom::Admit RegistryRoom::admit(ConnId id, const std::string& addr, double now,
                                        int max_clients) {
    // The capacity check runs first, so a `max_clients` of 0 or less refuses every connection.
    if (static_cast<long long>(index_.size()) >= max_clients) return Admit::full;
    if (index_.contains(id)) return Admit::duplicate;
    ConnRecord rec;
    rec.id = id;
    rec.addr = addr;
    rec.meta = initial_meta();
    // All three times start at admission, so a connection that never speaks still expires.
    rec.last_rx = rec.last_tx = rec.last_seen = now;
    table_.push_back(std::move(rec));
    // The index keeps the record's position in `table_`, so find and remove go straight to it.
    index_.emplace(id, std::prev(table_.end()));
    return Admit::admitted;
}

const ConnRecord* RegistryRoom::find(ConnId id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
}

ConnRecord* RegistryRoom::find_mutable(ConnId id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
}

std::optional<ConnRecord> RegistryRoom::remove(ConnId id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    // The record is moved out before erasure so that it can be returned and its master id released
    // after it has left the table.
    ConnRecord rec = std::move(*it->second);
    table_.erase(it->second);
    index_.erase(it);

    release_master(rec);
    return rec;
}

void RegistryRoom::release_master(const ConnRecord& rec) {
    if (rec.role != ROLE_MASTER || !rec.master_id || rec.master_id->empty()) return;
    const auto m = std::find_if(masters_.begin(), masters_.end(),
                                [&](const auto& e) { return e.first == *rec.master_id; });
    // An id that another connection has taken over stays with that connection.
    if (m == masters_.end() || m->second != rec.id) return;
    // The default passes to the earliest registered master still present. With masters A, B, C and
    // A as default, removing A makes B the default.
    snapshots_.erase(m->first);
    masters_.erase(m);
    if (default_master_id_ == rec.master_id) {
        default_master_id_ =
            masters_.empty() ? std::nullopt : std::optional(masters_.front().first);
    }
}

void RegistryRoom::note_rx(ConnId id, double now) {
    // Only receiving counts as being seen; a write updates `last_tx` alone.
    if (ConnRecord* rec = find_mutable(id)) rec->last_rx = rec->last_seen = now;
}

void RegistryRoom::note_tx(ConnId id, double now) {
    if (ConnRecord* rec = find_mutable(id)) rec->last_tx = now;
}

std::vector<ConnId> RegistryRoom::ids() const {
    std::vector<ConnId> out;
    out.reserve(table_.size());
    for (const ConnRecord& rec : table_) out.push_back(rec.id);
    return out;
}

std::vector<ConnId> RegistryRoom::expired(double now, double ttl_s) const {
    std::vector<ConnId> out;
    for (const ConnRecord& rec : table_) {
        // The later of the two times counts. With ttl 30, rx at 100, tx at 110 and now 141, 141
        // minus 110 is 31, so the connection expires.
        const double last_activity = std::max(rec.last_rx, rec.last_tx);
        if (last_activity != 0.0 && now - last_activity > ttl_s) out.push_back(rec.id);
    }
    return out;
}

std::vector<Json> RegistryRoom::meta_snapshot() const {
    std::vector<Json> out;
    out.reserve(table_.size());
    for (const ConnRecord& rec : table_) {
        // Each entry is a copy of the HELLO meta with the address, the upper-cased role (empty
        // text when the role is not text) and the chosen master added.
        Json copy = rec.meta.is_object() ? rec.meta : Json::object();
        const Json& role = member_or_null(copy, "role");
        std::string upper_role =
            role.is_string() ? to_upper(role.get<std::string>()) : std::string();
        copy["addr"] = rec.addr;
        copy["role"] = std::move(upper_role);
        copy["selected_master_id"] = text_or_null(rec.selected_master_id);
        out.push_back(std::move(copy));
    }
    return out;
}

std::string RegistryRoom::_make_master_id(const Json& meta, const std::string& addr) {
    // The first non-empty of these three wins. Since 0 and "" count as empty, a `master_id` of 0
    // falls through to the next name.
    for (const char* name : {"master_id", "trader_id", "id"}) {
        const Json& v = member_or_null(meta, name);
        if (!is_empty_value(v)) return id_text(v);
    }
    const Json account = hello_account(meta);
    const Json& login = member_or_null(account, "login");
    const Json& server = member_or_null(account, "server");
    if (!is_empty_value(login) && !is_empty_value(server))
        return id_text(login) + "@" + id_text(server);
    // With no id and no complete login and server, the peer address names the master, so two
    // masters on one address share an id.
    return "master@" + addr;
}

std::string RegistryRoom::sender_role(ConnId id) const {
    const ConnRecord* rec = find(id);
    return rec ? rec->role : std::string(ROLE_UNKNOWN);
}

void RegistryRoom::register_master(const std::string& master_id, ConnId owner) {
    const auto m = std::find_if(masters_.begin(), masters_.end(),
                                [&](const auto& e) { return e.first == master_id; });
    if (m != masters_.end()) {
        // Taken over: the id keeps its place; the snapshot of the connection that left goes.
        if (m->second != owner) snapshots_.erase(master_id);
        // A takeover keeps the id's place in `masters_`, so list order and the default are
        // unchanged.
        m->second = owner;
    } else {
        masters_.emplace_back(master_id, owner);
    }
    if (!default_master_id_) default_master_id_ = master_id;
}

RoomAction RegistryRoom::on_message(ConnId id, const std::string& kind, const Json& msg) {
    // The comparisons assume `kind` is already upper-cased.
    if (kind == EV_HELLO) return _register(id, msg);
    if (kind == EV_HEARTBEAT) return RoomAction{make_heartbeat_ack(), {}, {}, {}, {}};
    if (kind == EV_MASTERS_LIST_REQUEST) return RoomAction{_masters_list(), {}, {}, {}, {}};
    if (kind == EV_SUBSCRIBE) {
        RoomAction action{_subscribe(id, msg), {}, {}, {}, {}};
        // Only an accepted subscription queues the chosen master's last snapshot as a follow-up.
        if (member_or_null(member_or_null(*action.reply, "payload"), "ok") == true) {
            const ConnRecord* rec = find(id);
            if (rec != nullptr) action.then = snapshot_for(rec->selected_master_id);
        }
        return action;
    }
    // Without resync a SNAPSHOT is not a trading event, so it falls through to the broadcast
    // below.
    if (resync_ && kind == EV_SNAPSHOT) return _snapshot(id, msg);
    if (is_trading_event(kind)) {
        const ConnRecord* rec = find(id);
        // From anyone but a registered master: dropped without a word.
        if (rec == nullptr || rec->role != ROLE_MASTER || !rec->master_id ||
            rec->master_id->empty())
            return {};
        return RoomAction{
            std::nullopt, _route_trading(*rec->master_id, id), {}, std::nullopt, *rec->master_id};
    }
    // Any other kind reaches every connection except the sender.
    return RoomAction{std::nullopt, _broadcast(id), {}, {}, {}};
}

RoomAction RegistryRoom::_register(ConnId id, const Json& msg) {
    // Everything that can fail comes first, so a refused "HELLO" changes nothing.
    const Json& raw_payload = member_or_null(msg, "payload");
    // `hello_role` and `hello_protocol_version` may throw ValueError; the registry has not been
    // touched yet.
    Json meta = raw_payload.is_object() ? raw_payload : Json::object();
    const std::string role = hello_role(meta);
    const long long version = hello_protocol_version(msg);

    meta["protocol_v"] = version;
    meta["role"] = role;

    // A connection that has been closed already must not enter the registry: the close that
    // would take the entry out again has run. Nobody is left to answer either.
    ConnRecord* rec = find_mutable(id);
    if (rec == nullptr) return {};

    std::optional<std::string> master_id;
    if (role == ROLE_MASTER) master_id = _make_master_id(meta, rec->addr);

    // A connection owns at most one registry entry: the id it registered before goes as if it
    // had closed, so that no entry outlives every connection and a flood of "HELLO"s with new
    // ids cannot grow the registry.
    if (rec->master_id != master_id) release_master(*rec);
    if (master_id) register_master(*master_id, id);
    rec->master_id = master_id;
    rec->role = role;
    rec->protocol_v = version;
    // A version 2 slave keeps an earlier subscription across a new HELLO; an older one is always
    // reset to the default.
    if (role == ROLE_SLAVE && (version < 2 || !rec->selected_master_id)) {
        rec->selected_master_id = default_master_id_;
    }
    rec->meta = meta;

    const Json account = hello_account(meta);
    RoomAction action;
    // Peer text is cut, so that a megabyte login costs the log a line of bounded length.
    action.log_line = "registered " + log_cut(role) + " @ " + rec->addr +
                      " login=" + log_cut(log_text(member_or_null(account, "login"))) +
                      " server=" + log_cut(log_text(member_or_null(account, "server"))) +
                      " proto_v=" + std::to_string(version) +
                      " master_id=" + (master_id ? log_cut(*master_id) : log_text(Json(nullptr)));
    // The default is read after registration, so the first master to register sees itself named as
    // default.
    action.reply = make_hello_ack_registry(role, master_id, default_master_id_);
    if (resync_) {
        (*action.reply)["payload"]["hub_caps"].push_back(CAP_RESYNC);
        // A slave receives its chosen master's stored snapshot right after the acknowledgement.
        if (role == ROLE_SLAVE) action.then = snapshot_for(rec->selected_master_id);
    }
    return action;
}

Json RegistryRoom::_masters_list() const {
    Json entries = Json::array();
    for (const auto& [id, owner] : masters_) {
        const ConnRecord* rec = find(owner);
        // Entries whose owner has no record are skipped.
        if (rec == nullptr) continue;
        const Json account = hello_account(rec->meta);
        entries.push_back(make_master_entry(id, member_or_null(account, "login"),
                                            member_or_null(account, "server"), rec->addr));
    }
    // Masters of other hubs follow, each id once (a local one wins).
    std::set<std::string> listed;
    // Local ids are seeded first, so a remote master with a local id is never listed twice.
    for (const auto& e : masters_) listed.insert(e.first);
    for (const auto& [hub, remote] : remote_) {
        for (const RemoteMaster& m : remote.masters) {
            if (!listed.insert(m.master_id).second) continue;
            entries.push_back(make_master_entry(m.master_id, m.login, m.server, m.addr));
        }
    }
    return make_masters_list_response(std::move(entries), default_master_id_);
}

Json RegistryRoom::_subscribe(ConnId id, const Json& msg) {
    ConnRecord* rec = find_mutable(id);
    if (rec == nullptr || rec->role != ROLE_SLAVE) return make_subscribe_refusal();

    const Json& requested = member_or_null(member_or_null(msg, "payload"), "master_id");
    // An empty request is refused and echoes null as its master id.
    if (is_empty_value(requested)) return make_subscribe_result(false, nullptr);

    // Compared as text only: a number never names a master.
    const bool ok = requested.is_string() && is_known_master(requested.get_ref<const std::string&>());
    if (ok) rec->selected_master_id = requested.get<std::string>();
    return make_subscribe_result(ok, requested);
}

std::vector<ConnId> RegistryRoom::_route_trading(const std::string& origin_master_id,
                                                 std::optional<ConnId> origin) const {
    const bool default_is_origin = default_master_id_ == origin_master_id;
    std::vector<ConnId> out;
    for (const ConnRecord& rec : table_) {
        // `rec.id == origin` compares against an optional, so a null origin excludes nobody.
        if (rec.role != ROLE_SLAVE || rec.id == origin) continue;
        const bool follows = rec.selected_master_id == origin_master_id;
        // With `compat_v1_` on, a pre-version-2 slave that has no choice follows the default
        // master. Such a slave receives A's events only while A is the default.
        const bool v1_default =
            compat_v1_ && rec.protocol_v < 2 && !rec.selected_master_id && default_is_origin;
        if (follows || v1_default) out.push_back(rec.id);
    }
    return out;
}

const Json* RegistryRoom::last_snapshot(const std::string& master_id) const {
    auto it = snapshots_.find(master_id);
    return it == snapshots_.end() ? nullptr : &it->second;
}

std::optional<Json> RegistryRoom::snapshot_for(const std::optional<std::string>& master_id) const {
    // The caller receives its own copy of the snapshot.
    if (!resync_ || !master_id) return std::nullopt;
    const Json* snap = last_snapshot(*master_id);
    if (snap == nullptr) return std::nullopt;
    return *snap;
}

RoomAction RegistryRoom::_snapshot(ConnId id, const Json& msg) {
    const ConnRecord* rec = find(id);
    // Only a master that owns its registry entry speaks for that id.
    if (rec == nullptr || rec->role != ROLE_MASTER || !rec->master_id || rec->master_id->empty())
        return {};
    const auto m = std::find_if(masters_.begin(), masters_.end(),
                                [&](const auto& e) { return e.first == *rec->master_id; });
    // A master whose id another connection has taken over cannot overwrite that id's snapshot.
    if (m == masters_.end() || m->second != id) return {};
    // The snapshot is stored, then routed to followers like a trading event.
    snapshots_[*rec->master_id] = msg;
    return RoomAction{
        std::nullopt, _route_trading(*rec->master_id, id), {}, std::nullopt, *rec->master_id};
}

bool RegistryRoom::is_known_master(const std::string& id) const {
    if (std::any_of(masters_.begin(), masters_.end(), [&](const auto& e) { return e.first == id; })) return true;
    for (const auto& [hub, remote] : remote_) {
        for (const RemoteMaster& m : remote.masters) {
            if (m.master_id == id) return true;
        }
    }
    return false;
}

void RegistryRoom::forget_orphan_snapshots() {
    // Only snapshots of ids still known locally or from another hub remain.
    std::erase_if(snapshots_, [&](const auto& e) { return !is_known_master(e.first); });
}

bool RegistryRoom::set_remote_masters(const std::string& hub_id, std::vector<RemoteMaster> masters,
                                      double expires_at) {
    // A hub not seen before gets an entry here, and its expiry is refreshed even when its list is
    // unchanged.
    RemoteHub& hub = remote_[hub_id];
    hub.expires_at = expires_at;
    const auto same = [](const RemoteMaster& a, const RemoteMaster& b) {
        return a.master_id == b.master_id && a.addr == b.addr && a.login == b.login && a.server == b.server;
    };
    // Order counts: the same masters in a new order is a change and gets reported.
    if (std::equal(hub.masters.begin(), hub.masters.end(), masters.begin(), masters.end(), same)) return false;
    hub.masters = std::move(masters);
    forget_orphan_snapshots();
    return true;
}

bool RegistryRoom::expire_remote(double now) {
    // A hub whose expiry equals `now` survives this pass.
    const std::size_t n = std::erase_if(remote_, [&](const auto& e) { return e.second.expires_at < now; });
    if (n > 0) forget_orphan_snapshots();
    return n > 0;
}

std::vector<RemoteMaster> RegistryRoom::local_masters() const {
    std::vector<RemoteMaster> out;
    for (const auto& [id, owner] : masters_) {
        const ConnRecord* rec = find(owner);
        if (rec == nullptr) continue;
        const Json account = hello_account(rec->meta);
        // Masters whose owning connection has no record are left out.
        out.push_back(RemoteMaster{id, member_or_null(account, "login"), member_or_null(account, "server"), rec->addr});
    }
    return out;
}

std::set<std::string> RegistryRoom::followed_masters() const {
    std::set<std::string> out;
    for (const ConnRecord& rec : table_) {
        // Slaves that follow the same master add its id once.
        if (rec.role == ROLE_SLAVE && rec.selected_master_id) out.insert(*rec.selected_master_id);
    }
    return out;
}

RoomAction RegistryRoom::on_cluster_message(const std::string& master_id, const std::string& kind,
                                            const Json& msg) {
    if (kind == EV_SNAPSHOT) {
        // Without resync a cluster snapshot is dropped, but other kinds are still routed.
        if (!resync_) return {};
        // A cluster snapshot is stored without any check on which connection owns the id.
        snapshots_[master_id] = msg;
    }
    // No connection of this hub is the origin.
    return RoomAction{std::nullopt, _route_trading(master_id, std::nullopt), {}, {}, {}};
}

std::vector<ConnId> RegistryRoom::_broadcast(std::optional<ConnId> exclude) const {
    std::vector<ConnId> out;
    out.reserve(table_.size());
    for (const ConnRecord& rec : table_) {
        // With no exclusion every connection, the sender included, is a target.
        if (rec.id != exclude) out.push_back(rec.id);
    }
    return out;
}

}  // namespace kestrune
