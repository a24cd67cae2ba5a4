// What the event-loop hub server decides, without sockets: the connection table (one record per
// connection, in acceptance order), the master registry with its default master, what each
// received message does (registration, replies, routing, relaying), and which connections have
// been idle too long. AsyncTCPServer moves the bytes; times ("now") come in as wall-clock
// seconds since the epoch.
//
// Connections are named by the ConnId that the server gives each accepted socket, never by
// their address text: two connections from the same address (one ended, one new) are two
// records, and a late clean-up of the ended one cannot touch the other. The address text is
// what log lines and messages show.
//
// Not thread-safe: the server holds `_clients_lock` around every call. Nothing here waits.
#pragma once

#include "core/json.h"
#include "transport/cluster_wire.h"
#include "transport/conn_id.h"

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune {

// What the server knows of one connection.
struct ConnRecord {
    ConnId id = 0;
    std::string addr;  // "{ip}:{port}" of the peer, as log lines and messages show it
    // Initially {"role": "UNKNOWN", "account": {}, "protocol_v": 1}; replaced by every "HELLO".
    Json meta;
    double last_rx = 0.0;    // last frame received (initially the time of acceptance)
    double last_tx = 0.0;    // last frame written completely
    double last_seen = 0.0;  // set together with last_rx
    std::optional<std::string> selected_master_id;  // the master whose trading events it receives
    std::optional<std::string> master_id;           // its id in the registry, when a master
    // Read from `meta` at each "HELLO" (meta changes only then), so routing need not parse it.
    std::string role = "UNKNOWN";
    long long protocol_v = 1;
};

// What the server does with one received message after the duplicate check.
struct RoomAction {
    std::optional<Json> reply;         // for the sender's queue only
    std::vector<ConnId> targets;       // connections that receive the message itself, in order
    std::string log_line;              // an INFO line ("registered ..."); empty when none
    // For the sender's queue right after the reply: the last snapshot of the master that a
    // slave follows, once it registered or subscribed.
    std::optional<Json> then{};
    // A registered master's trading event or snapshot: its id, for the other hubs of a cluster.
    std::optional<std::string> origin_master_id{};
};

class RegistryRoom {
  public:
    explicit RegistryRoom(bool compat_broadcast_for_v1 = true)
        : compat_v1_(compat_broadcast_for_v1) {}

    // With resync (the default), "HELLO_ACK" offers "resync" after the four caps, a registered
    // master's "SNAPSHOT" goes to its followers like a trading event and is kept (the last one
    // per master, until the master leaves), and a slave receives the kept snapshot of the master
    // it follows right after its "HELLO_ACK" and after each accepted "SUBSCRIBE". A "SNAPSHOT"
    // from anyone but a registered master is dropped. Without: "SNAPSHOT" is a kind like any
    // unknown one, relayed to everyone.
    void set_resync(bool on) { resync_ = on; }
    bool resync() const { return resync_; }
    // The kept snapshot of `master_id`; null when none.
    const Json* last_snapshot(const std::string& master_id) const;

    // ---- connection table ----

    // Adds a record for connection `id` from `addr` ("{ip}:{port}") accepted at `now`, unless
    // `max_clients` or more are held (full). An id already held is refused as well (duplicate);
    // another connection from the same address is not. The caller closes a refused connection.
    enum class Admit { admitted, full, duplicate };
    Admit admit(ConnId id, const std::string& addr, double now, int max_clients);
    bool holds(ConnId id) const { return index_.contains(id); }
    std::size_t size() const { return index_.size(); }
    const ConnRecord* find(ConnId id) const;

    // Takes the record out of the table; nothing when `id` is not held. A master that still
    // owns its registry entry loses it, and the default passes to the first remaining id in
    // registry order (absent when none remains). The same happens to the entry of a connection
    // whose later "HELLO" gives it another master id or another role.
    std::optional<ConnRecord> remove(ConnId id);

    void note_rx(ConnId id, double now);
    void note_tx(ConnId id, double now);

    // Every held connection, in table order.
    std::vector<ConnId> ids() const;
    // Connections whose last traffic (the later of last_rx and last_tx) is non-zero and more
    // than `ttl_s` before `now`, in table order.
    std::vector<ConnId> expired(double now, double ttl_s) const;

    // One copy of each record's meta, in table order, with "addr", "role" (upper-cased) and
    // "selected_master_id" (null when absent) set: members already present keep their place,
    // new ones are appended in the order "addr", "selected_master_id".
    std::vector<Json> meta_snapshot() const;

    // ---- master registry ----

    const std::optional<std::string>& default_master_id() const { return default_master_id_; }
    // (master id, connection) in registry order.
    const std::vector<std::pair<std::string, ConnId>>& masters() const { return masters_; }

    // The master id of a "HELLO" payload: the first non-empty of "master_id", "trader_id" and
    // "id" as text; else "{login}@{server}" from a complete "account"; else "master@{addr}".
    static std::string _make_master_id(const Json& meta, const std::string& addr);

    // ---- messages ----

    // The upper-cased role of `id`'s record; "UNKNOWN" when it is not held.
    std::string sender_role(ConnId id) const;

    // Acts on `msg` received from `id` (which must be held), `kind` being its upper-cased
    // "event": registration, replies, routing or relaying (targets), as the dispatch table of the
    // event-loop hub says. Throws ValueError for a "HELLO" whose role or version cannot be read;
    // nothing has changed then.
    RoomAction on_message(ConnId id, const std::string& kind, const Json& msg);

    // The parts of on_message, for the server's own use and for tests. A "HELLO" of a
    // connection that is not held (closed already) registers nothing and is not answered.
    RoomAction _register(ConnId id, const Json& msg);
    Json _masters_list() const;
    Json _subscribe(ConnId id, const Json& msg);
    // Slaves that follow `origin_master_id` (or, for protocol-1 slaves that follow none, the
    // default master when that is the origin), in table order, the origin excluded.
    std::vector<ConnId> _route_trading(const std::string& origin_master_id,
                                       std::optional<ConnId> origin) const;
    // Every held connection but `exclude`, in table order.
    std::vector<ConnId> _broadcast(std::optional<ConnId> exclude) const;
    RoomAction _snapshot(ConnId id, const Json& msg);

    // ---- other hubs of a cluster ----

    // The masters that hub `hub_id` holds now (replacing what it said before), valid until
    // `expires_at`. They appear in the masters list after this hub's own and may be followed.
    // A master that no hub holds any more loses its kept snapshot. True when anything changed.
    bool set_remote_masters(const std::string& hub_id, std::vector<RemoteMaster> masters, double expires_at);
    // Forgets the hubs whose announcement has expired by `now`; true when any was forgotten.
    bool expire_remote(double now);
    // This hub's own masters, in registry order, as announced to the others.
    std::vector<RemoteMaster> local_masters() const;
    // Every master id that a slave of this hub follows.
    std::set<std::string> followed_masters() const;
    // A message of `master_id` relayed by another hub (a trading event or a SNAPSHOT, checked by
    // the caller): the slaves here that follow that master; a SNAPSHOT is kept as a master's own.
    RoomAction on_cluster_message(const std::string& master_id, const std::string& kind, const Json& msg);

  private:
    bool is_known_master(const std::string& id) const;
    void forget_orphan_snapshots();

    ConnRecord* find_mutable(ConnId id);
    // Removes the registry entry that `rec` owns as a master (if it still owns it) and passes
    // the default on to the first remaining id.
    void release_master(const ConnRecord& rec);
    void register_master(const std::string& master_id, ConnId owner);

    // The kept snapshot for a slave that now follows `master_id` (nothing without resync).
    std::optional<Json> snapshot_for(const std::optional<std::string>& master_id) const;

    bool compat_v1_;
    bool resync_ = true;
    std::unordered_map<std::string, Json> snapshots_;  // master id -> its last "SNAPSHOT"
    std::list<ConnRecord> table_;                      // acceptance order
    std::unordered_map<ConnId, std::list<ConnRecord>::iterator> index_;
    std::vector<std::pair<std::string, ConnId>> masters_;  // registry order
    std::optional<std::string> default_master_id_;
    struct RemoteHub {
        std::vector<RemoteMaster> masters;
        double expires_at = 0.0;
    };
    std::map<std::string, RemoteHub> remote_;  // hub id -> what it announced last
};

}  // namespace kestrune
