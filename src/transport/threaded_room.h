// What the threaded hub server decides, without sockets: which connections it holds (in
// acceptance order, at most max_clients), their registration metadata (in registration order),
// the one active master, and what each received message does (on_message returns it as a
// ThreadedAction, as RegistryRoom does for the event-loop server). TCPServer moves the bytes and
// holds this room under `_clients_lock`: the room decides, the server writes.
//
// Not thread-safe: the caller holds its lock around every call. Connections are named by an
// id that the server gives each accepted socket, so that a late clean-up of one connection can
// never remove another that reuses its address.
#pragma once

#include "core/json.h"
#include "transport/conn_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// A client address: the peer's IP address text and port. Written "{ip}:{port}".
struct ClientAddress {
    std::string ip;
    int port = 0;

    std::string text() const { return ip + ":" + std::to_string(port); }
    // From "{ip}:{port}" (the port after the last colon); "unknown", 0 when unreadable.
    static ClientAddress parse(std::string_view text);
    bool operator==(const ClientAddress&) const = default;
};

// What the threaded server does with one received message after the duplicate check.
struct ThreadedAction {
    std::optional<Json> reply;    // for the sender only ("HELLO_ACK"), when it is still held
    std::string role;             // the role that a "HELLO" was given (for the server's log line)
    std::vector<ConnId> targets;  // connections that receive the message itself, in order
    // A target whose write fails is forgotten with its metadata (a relayed trading event) rather
    // than only dropped from the held set (any other message).
    bool forget_failed = false;
    std::string log_line;  // an INFO line ("registered ...", "ignored ..."); empty when none
};

class ThreadedRoom {
public:
    explicit ThreadedRoom(int max_clients) : max_clients_(max_clients) {}

    // Holds a new connection unless max_clients are already held (then false: reject it).
    bool admit(ConnId id, const ClientAddress& addr);
    bool holds(ConnId id) const;
    std::optional<ConnId> find(const ClientAddress& addr) const;
    std::size_t size() const { return clients_.size(); }

    // Registers a "HELLO" whose role (already upper-cased) is `role`: stores a copy of
    // `payload` with "role" and "addr" set (in place when present, else appended in that
    // order), replacing earlier metadata of `id` in its place. A "MASTER" becomes the active
    // master when there is none, stays "MASTER" when it already is, and is "SECONDARY_MASTER"
    // (in its metadata too) while another connection is. Returns the assigned role.
    //
    // The active master is a connection, not a role: it keeps its place until it ends, also when
    // a later "HELLO" of its own names another role (its events are still relayed, and a
    // waiting "SECONDARY_MASTER" stays secondary). The threaded hub serves one master; a master
    // that sends a malformed "HELLO" again must not cost its slaves their trades.
    std::string register_hello(ConnId id, const ClientAddress& addr, const Json& payload, const std::string& role);

    std::optional<ConnId> active_master() const { return active_master_; }
    // "{ip}:{port}" of the active master, when there is one and its address is known.
    std::optional<std::string> active_master_text() const;

    // The upper-cased "role" of the connection's metadata; "UNKNOWN" before its first "HELLO".
    std::string sender_role(ConnId id) const;

    // Receivers of a trading event from `sender`: nothing when `sender` is not the active master
    // (the event is ignored); otherwise every other held connection registered as "SLAVE", in
    // acceptance order.
    std::optional<std::vector<ConnId>> relay_targets(ConnId sender) const;

    // Every held connection but `exclude`, in acceptance order.
    std::vector<ConnId> others(std::optional<ConnId> exclude) const;

    // Acts on `msg` received from `id` (held at `addr`), `kind` being its upper-cased "event": a
    // "HELLO" registers and is answered; a trading event goes to the slaves when `id` is the
    // active master (else it is ignored, with a log line); anything else goes to every other
    // held connection. Throws ValueError for a "HELLO" whose payload or role cannot be read;
    // nothing has changed then.
    ThreadedAction on_message(ConnId id, const ClientAddress& addr, const std::string& kind, const Json& msg);

    // Forgets a held connection but keeps its metadata (a failed broadcast write).
    void drop(ConnId id);
    // Forgets a connection altogether: held set, metadata, and the active master if it is one.
    void remove(ConnId id);
    // Forgets every held connection (server stop); metadata stays until each connection ends.
    void clear_clients() { clients_.clear(); }

    std::vector<ClientAddress> addresses() const;
    std::vector<Json> meta_snapshot() const;

private:
    int max_clients_;
    std::vector<std::pair<ConnId, ClientAddress>> clients_;  // acceptance order
    struct Registered {
        ConnId id;
        ClientAddress addr;
        Json meta;
    };
    std::vector<Registered> meta_;  // first-registration order
    std::optional<ConnId> active_master_;
};

}  // namespace kestrune
