// The event-loop hub's decisions fed a few connections' byte streams (see hub_script.h): every
// received frame goes through the steps of the server's handler (duplicate check, then the
// registry room) and what the room answers is queued as the server queues it. After each step:
// the table holds exactly the open connections, every registry entry belongs to a held
// connection and no connection owns two, the default master is a registered one (and there is
// one while any is), every target is held and is not the sender, no queue exceeds its bound,
// and the duplicate table forgets everything once the window has passed. Connections come in
// pairs that share one address text, as a peer that reconnects from the same address does; each
// acceptance gets a new id, as the server gives it.
#include "core/errors.h"
#include "core/json.h"
#include "core/utils.h"
#include "hub_script.h"
#include "transport/duplicate_table.h"
#include "transport/frame.h"
#include "transport/messages.h"
#include "transport/out_queue.h"
#include "transport/registry_room.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kestrune;
using namespace kestrune::fuzz;

namespace {

// As the event-loop server is configured by default, but with room for fewer connections and
// messages so that both limits are reached.
constexpr int MAX_CLIENTS = 3;
constexpr int OUT_QUEUE_MAX = 8;
constexpr double CLIENT_TTL_S = 20.0;
constexpr std::size_t MAX_DEDUP_KEY_BYTES = 128;

struct Conn {
    bool open = false;
    ConnId id = 0;  // of its latest acceptance
    std::string addr;
    FrameDecoder rx;
    OutQueue out{OUT_QUEUE_MAX};
    std::vector<OutFramePtr> inflight;
};

class Hub {
  public:
    Hub() {
        for (int i = 0; i < CONNECTIONS; ++i)
            conns_[i].addr = "127.0.0.1:" + std::to_string(40000 + i / 2);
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
                    close(c);
                    break;
                case Step::Kind::write:
                    write(c, static_cast<std::size_t>(step.count));
                    break;
                case Step::Kind::clock:
                    now_ += step.seconds;
                    periodic_pass();
                    break;
            }
            check();
        }
    }

  private:
    void accept(Conn& c) {
        const ConnId id = next_id_++;
        const auto admitted = room_.admit(id, c.addr, now_, MAX_CLIENTS);
        if (admitted == RegistryRoom::Admit::duplicate)
            invariant_failed("a new connection's id is already held");
        if (c.id != 0 && room_.holds(c.id)) invariant_failed("a closed connection is still held");
        if (admitted != RegistryRoom::Admit::admitted) return;
        c.id = id;
        c.open = true;
        c.rx.reset();
        c.out.clear();
        c.inflight.clear();
    }

    void close(Conn& c) {
        const std::optional<ConnRecord> rec = room_.remove(c.id);
        if (c.open != rec.has_value()) invariant_failed("the table and the open connections disagree");
        if (rec && (rec->id != c.id || rec->addr != c.addr))
            invariant_failed("another connection's record was removed");
        c.open = false;
        c.out.clear();
        c.inflight.clear();
    }

    // The receive loop: frames as they complete, each handled; a reader or handler failure ends
    // the connection, and frames behind a close are not handled.
    void receive(Conn& c, std::string_view bytes) {
        try {
            while (!bytes.empty() && c.open) {
                bytes.remove_prefix(c.rx.feed(bytes));
                if (!c.rx.ready()) continue;
                const Json msg = c.rx.take();
                now_ += 0.001;
                handle(c, msg);
                check();
            }
        } catch (const ValueError&) {
            close(c);
        }
    }

    void handle(Conn& c, const Json& msg) {
        room_.note_rx(c.id, now_);
        const std::string kind = message_kind(msg);
        if (auto key = dedup_key(msg)) {
            if (key->size() > MAX_DEDUP_KEY_BYTES) key = "h" + sha256_hex(*key);
            last_recorded_ = now_;
            if (seen_.seen(*key, now_)) return;
        }
        const RoomAction action = room_.on_message(c.id, kind, msg);
        if (action.reply) enqueue(c, make_out_frame(*action.reply));
        std::set<ConnId> distinct;
        for (const ConnId target : action.targets) {
            if (target == c.id) invariant_failed("a message is sent back to its sender");
            if (!room_.holds(target)) invariant_failed("a target is not a held connection");
            if (!distinct.insert(target).second) invariant_failed("a target is listed twice");
        }
        if (!action.targets.empty()) {
            const OutFramePtr frame = make_out_frame(msg);
            for (const ConnId target : action.targets) enqueue(by_id(target), frame);
        }
    }

    void enqueue(Conn& c, const OutFramePtr& frame) {
        if (!c.open) return;
        if (!c.out.push(frame)) close(c);  // backpressure
    }

    // The writer: a batch leaves; a frame that cannot be encoded ends its connection.
    void write(Conn& c, std::size_t max) {
        if (!c.open) return;
        c.inflight = c.out.take(max);
        if (c.inflight.empty()) return;
        if (!c.inflight.front()->error.empty()) {
            close(c);
            return;
        }
        c.out.done();
        c.inflight.clear();
        room_.note_tx(c.id, now_);
    }

    void periodic_pass() {
        for (const ConnId id : room_.expired(now_, CLIENT_TTL_S)) close(by_id(id));
        seen_.purge(now_);
        if (now_ - last_recorded_ > DUPLICATE_WINDOW_S && seen_.size() != 0)
            invariant_failed("the duplicate table keeps ids past its window");
    }

    Conn& by_id(ConnId id) {
        for (Conn& c : conns_) {
            if (c.open && c.id == id) return c;
        }
        invariant_failed("the room names a connection that never existed");
    }

    void check() const {
        std::size_t open = 0;
        for (const Conn& c : conns_) {
            if (c.open != room_.holds(c.id))
                invariant_failed("the table and the open connections disagree");
            if (c.open) ++open;
            if (c.out.size() > static_cast<std::size_t>(OUT_QUEUE_MAX) + 1) invariant_failed("a queue exceeds its bound");
        }
        if (room_.size() != open) invariant_failed("the table holds more records than connections");
        const auto& masters = room_.masters();
        if (masters.size() > room_.size()) invariant_failed("more registry entries than connections");
        std::set<ConnId> owners;
        std::set<std::string> ids;
        for (const auto& [id, owner] : masters) {
            if (!room_.holds(owner)) invariant_failed("a registry entry outlives its connection");
            if (!owners.insert(owner).second)
                invariant_failed("a connection owns two registry entries");
            if (!ids.insert(id).second) invariant_failed("a master id is registered twice");
            const ConnRecord* rec = room_.find(owner);
            if (rec->role != ROLE_MASTER || rec->master_id != id)
                invariant_failed("a registry entry belongs to a connection that is not that master");
        }
        const auto& def = room_.default_master_id();
        if (def.has_value() != !masters.empty()) invariant_failed("a default master without masters, or none with");
        if (def && !ids.contains(*def)) invariant_failed("the default master is not registered");
        if (room_.meta_snapshot().size() != room_.size()) invariant_failed("the snapshot and the table disagree");
    }

    RegistryRoom room_;
    DuplicateTable seen_;
    std::array<Conn, CONNECTIONS> conns_;
    double now_ = 1'700'000'000.0;
    ConnId next_id_ = 1;
    double last_recorded_ = 0.0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HubScript script(data, size);
    Hub hub;
    hub.run(script);
    return 0;
}
