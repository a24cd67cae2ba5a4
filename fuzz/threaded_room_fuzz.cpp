// The threaded hub's decisions fed a few connections' byte streams (see hub_script.h): every
// received frame goes through the steps of the server's handler ("HELLO" registration, the
// duplicate check, relaying or broadcasting) against the threaded room. A connection whose
// writer step has run is taken as one whose peer stopped reading: the next write to it fails,
// as a broken socket's would. After each step: the room holds no connection that is not open,
// nothing is known of a connection that has ended, the active master has a registration (with
// the role MASTER unless its latest "HELLO" named another: the active master is a connection,
// not a role), no other connection holds the role MASTER, every receiver is held and is not the
// sender, and the duplicate table forgets everything once the window has passed.
#include "core/errors.h"
#include "core/json.h"
#include "hub_script.h"
#include "transport/duplicate_table.h"
#include "transport/frame.h"
#include "transport/messages.h"
#include "transport/threaded_room.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kestrune;
using namespace kestrune::fuzz;

namespace {

constexpr int MAX_CLIENTS = 3;

struct Conn {
    bool open = false;
    bool broken = false;  // the next write to it fails
    ConnId id = 0;
    ClientAddress addr;
    FrameDecoder rx;
    std::string asked_role;  // the role its latest "HELLO" named
};

class Hub {
  public:
    Hub() {
        for (int i = 0; i < CONNECTIONS; ++i) conns_[i].addr = {"127.0.0.1", 40000 + i};
    }

    void run(HubScript& script) {
        Step step;
        while (script.next(step)) {
            Conn& c = conns_[step.conn];
            switch (step.kind) {
                case Step::Kind::bytes:
                    if (!c.open) accept(c);
                    if (c.open) receive(c, step.bytes);
                    break;
                case Step::Kind::close:
                    end(c);
                    break;
                case Step::Kind::write:
                    if (c.open) c.broken = true;
                    break;
                case Step::Kind::clock:
                    now_ += step.seconds;
                    break;
            }
            check();
        }
    }

  private:
    void accept(Conn& c) {
        const ConnId id = next_id_++;
        if (!room_.admit(id, c.addr)) return;
        c.open = true;
        c.broken = false;
        c.id = id;
        c.rx.reset();
        c.asked_role.clear();
    }

    // The connection's loop has ended: everything known of it goes.
    void end(Conn& c) {
        if (!c.open) return;
        room_.remove(c.id);
        ended_.push_back(c.id);
        c.open = false;
    }

    void receive(Conn& c, std::string_view bytes) {
        try {
            while (!bytes.empty() && c.open) {
                bytes.remove_prefix(c.rx.feed(bytes));
                if (!c.rx.ready()) continue;
                const Json msg = c.rx.take();
                now_ += 0.001;
                handle(c, msg);
                reap();
                check();
            }
        } catch (const ValueError&) {
            end(c);
        }
        reap();
    }

    void handle(Conn& c, const Json& msg) {
        const std::string ev = message_kind(msg);
        if (ev == EV_HELLO) {
            const std::optional<Json> payload = message_payload(msg);
            if (!payload) throw ValueError("invalid HELLO: payload is not an object");
            c.asked_role = hello_role(*payload);
            const std::string role = room_.register_hello(c.id, c.addr, *payload, c.asked_role);
            // A failed answer closes the socket, so the connection's next read ends it.
            if (room_.holds(c.id) && !write(c, make_hello_ack_threaded(role, room_.active_master_text()))) end(c);
            return;
        }
        if (const auto key = dedup_key(msg)) {
            last_recorded_ = now_;
            if (seen_.purge_and_seen(*key, now_)) return;
        }
        if (now_ - last_recorded_ > DUPLICATE_WINDOW_S) {
            seen_.purge(now_);
            if (seen_.size() != 0) invariant_failed("the duplicate table keeps ids past its window");
        }
        if (is_trading_event(ev)) {
            const auto targets = room_.relay_targets(c.id);
            if (!targets) return;
            check_targets(c, *targets);
            for (ConnId t : *targets) {
                // A failed relay write ends the receiver at once.
                if (!write(by_id(t), msg)) room_.remove(t);
            }
            return;
        }
        const auto targets = room_.others(c.id);
        check_targets(c, targets);
        for (ConnId t : targets) {
            // A failed broadcast write only drops the receiver; its own loop ends it.
            if (!write(by_id(t), msg)) room_.drop(t);
        }
    }

    // Encodes `msg` for `c`; false when the write fails.
    bool write(Conn& c, const Json& msg) {
        try {
            (void)encode_frame(msg);
        } catch (const ValueError&) {
            return true;  // too large to frame: nothing is written, nobody is dropped
        }
        return !c.broken;
    }

    // Connections whose socket the server has closed end their loop at their next read.
    void reap() {
        for (Conn& c : conns_) {
            if (c.open && c.broken && !room_.holds(c.id)) end(c);
        }
    }

    void check_targets(const Conn& sender, const std::vector<ConnId>& targets) const {
        std::set<ConnId> distinct;
        for (ConnId t : targets) {
            if (t == sender.id) invariant_failed("a message is sent back to its sender");
            if (!room_.holds(t)) invariant_failed("a receiver is not a held connection");
            if (!distinct.insert(t).second) invariant_failed("a receiver is listed twice");
        }
    }

    const Conn& open_by_id(ConnId id) const {
        for (const Conn& c : conns_) {
            if (c.open && c.id == id) return c;
        }
        invariant_failed("the active master is not an open connection");
    }

    Conn& by_id(ConnId id) {
        for (Conn& c : conns_) {
            if (c.open && c.id == id) return c;
        }
        invariant_failed("the room names a connection that is not open");
    }

    void check() const {
        std::size_t open = 0;
        for (const Conn& c : conns_) {
            if (!c.open) continue;
            ++open;
            if (!c.broken && !room_.holds(c.id)) invariant_failed("an open connection is not held");
        }
        if (room_.size() > open) invariant_failed("the room holds more connections than are open");
        if (room_.size() > static_cast<std::size_t>(MAX_CLIENTS)) invariant_failed("more than max_clients held");
        if (room_.meta_snapshot().size() > open) invariant_failed("registrations outnumber the open connections");
        for (ConnId id : ended_) {
            if (room_.holds(id) || room_.active_master() == id || room_.sender_role(id) != ROLE_UNKNOWN)
                invariant_failed("the room still knows an ended connection");
        }
        if (const auto m = room_.active_master()) {
            if (!room_.active_master_text())
                invariant_failed("the active master has no registration");
            const Conn& active = open_by_id(*m);
            if (active.asked_role == ROLE_MASTER && room_.sender_role(*m) != ROLE_MASTER)
                invariant_failed("the active master lost the role MASTER");
        }
        for (const Conn& c : conns_) {
            if (c.open && room_.sender_role(c.id) == ROLE_MASTER && room_.active_master() != c.id)
                invariant_failed("a connection other than the active master holds the role MASTER");
        }
    }

    ThreadedRoom room_{MAX_CLIENTS};
    DuplicateTable seen_;
    std::array<Conn, CONNECTIONS> conns_;
    std::vector<ConnId> ended_;
    ConnId next_id_ = 1;
    double now_ = 1'700'000'000.0;
    double last_recorded_ = 0.0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HubScript script(data, size);
    Hub hub;
    hub.run(script);
    return 0;
}
