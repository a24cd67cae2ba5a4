#include "transport/async_tcp_server.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/cluster_wire.h"
#include "transport/hub_auth.h"
#include "transport/hub_front.h"
#include "transport/hub_session.h"
#include "transport/messages.h"
#include "transport/out_queue.h"
#include "transport/registry_room.h"
#include "transport/tls.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#ifndef KESTRUNE_NO_TLS
#include <asio/ssl/context.hpp>
#endif
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace kestrune {

namespace detail {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

constexpr double GC_INTERVAL_S = 1.0;

// Seconds of the steady clock, for the authentication deadline and the limits.
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

class AsyncServerState final : public HubSessionOwner {
  public:
    AsyncServerState(ServerConfig c, StatusHandler status, Logger logger, double hb, double ttl,
                     int qmax, bool compat)
        : cfg(std::move(c)),
          on_status(std::move(status)),
          log(logger ? std::move(logger) : get_logger("AsyncTCPServer")),
          heartbeat_interval_s(hb),
          client_ttl_s(ttl),
          out_queue_max(qmax),
          room_(compat),
          front_(log) {
        room_.set_resync(cfg.resync);
    }

    const ServerConfig cfg;
    const StatusHandler on_status;
    const Logger log;
    const double heartbeat_interval_s;
    const double client_ttl_s;
    const int out_queue_max;

    // ---- owner's operations (any thread) ----

    void start() {
        std::lock_guard lock(thread_mutex_);
        if (thread_running_) return;
        if (_thread.joinable()) _thread.join();
        _stop_evt = false;
        thread_running_ = true;
        _thread = std::thread([this] { _thread_main(); });
    }

    void stop() {
        _stop_evt = true;
        std::lock_guard lock(loop_mutex_);
        if (_loop == nullptr) return;
        asio::post(*_loop, [this] {
            // The posted shutdown, and a wake-up for the run, which then shuts down once more.
            _shutdown();
            run_wake_->cancel();
        });
    }

    void set_security(HubSecurity sec) {
        if (sec.tls()) tls_ctx_ = make_server_tls_context(sec.tls_cert_file, sec.tls_key_file);
        if (sec.accounts) auth_ = std::make_unique<HubAuth>(sec.accounts, sec.hello_timeout_s);
        limits_on_ = sec.limits.any();
        security_ = std::move(sec);
    }

    void set_cluster(std::unique_ptr<ClusterLink> link) { cluster_ = std::move(link); }

    void set_accounts(std::shared_ptr<const Accounts> accounts) {
        {
            std::lock_guard lock(accounts_mutex_);
            pending_accounts_ = std::move(accounts);
        }
        std::lock_guard lock(loop_mutex_);
        if (_loop != nullptr) asio::post(*_loop, [this] { _apply_accounts(); });
    }

    std::vector<Json> client_meta_snapshot() const {
        std::lock_guard lock(_clients_lock);
        return room_.meta_snapshot();
    }

    bool running() const {
        std::lock_guard lock(thread_mutex_);
        return thread_running_;
    }

    bool wait_ended(double timeout_s) const {
        std::unique_lock lock(thread_mutex_);
        return ended_cv_.wait_for(lock, seconds(timeout_s), [this] { return !thread_running_; });
    }

    void join() {
        std::thread t;
        {
            std::lock_guard lock(thread_mutex_);
            t = std::move(_thread);
        }
        if (t.joinable()) t.join();
    }

    std::atomic<int> bound_port{0};

  private:
    // ---- server thread ----

    void _status(const std::string& s) {
        if (!on_status) return;
        try {
            on_status(s);
        } catch (...) {
        }
    }

    // Lines that may carry text a peer sent are escaped, so no peer can write a line of its own.
    void info(const std::string& line) { log_info(log, log_safe(line)); }

    // Takes up accounts handed over by set_accounts; closes the sessions they no longer allow.
    void _apply_accounts() {
        std::shared_ptr<const Accounts> next;
        {
            std::lock_guard lock(accounts_mutex_);
            next = std::move(pending_accounts_);
        }
        if (!next || !auth_) return;
        for (const ConnId id : auth_->replace_accounts(std::move(next)))
            _close_client(id, "auth: account changed");
    }

    void _thread_main() {
        std::string failure;
        {
            asio::io_context io(1);
            asio::steady_timer run_wake(io);
            run_wake_ = &run_wake;
            io_ = &io;
            asio::co_spawn(io, _run(), [&](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    failure = ex.what();
                } catch (...) {
                    failure = "unknown failure";
                }
            });
            // A failure that escapes a handler ends only that handler: the loop goes on serving.
            for (;;) {
                try {
                    io.run();
                    break;
                } catch (const std::exception& ex) {
                    log_error(log, std::string("event loop error: ") + ex.what());
                }
            }
            {
                std::lock_guard lock(loop_mutex_);
                _loop = nullptr;
            }
            if (cluster_) cluster_->stop();
            followed_.clear();
            announced_.reset();
            // Whatever is left goes before the loop that its sockets belong to.
            for (auto& [id, session] : sessions_) session->close();
            sessions_.clear();
            acceptors_.clear();
            dirty_.clear();
            flush_posted_ = false;
            run_wake_ = nullptr;
            io_ = nullptr;
        }
        bound_port = 0;
        if (!failure.empty()) std::cerr << failure << std::endl;
        {
            std::lock_guard lock(thread_mutex_);
            thread_running_ = false;
        }
        ended_cv_.notify_all();
    }

    awaitable<void> _run() {
        auto ex = co_await asio::this_coro::executor;
        // Published from inside the run, so that a shutdown posted by stop always comes after the
        // run has begun; a stop before this point only sets the flag, which the run tests.
        {
            std::lock_guard lock(loop_mutex_);
            _loop = io_;
        }
        _apply_accounts();

        tcp::resolver resolver(ex);
        const auto endpoints =
            resolver.resolve(cfg.host, std::to_string(cfg.port), tcp::resolver::passive);
        for (const auto& entry : endpoints) {
            auto acceptor = std::make_shared<tcp::acceptor>(ex);
            const tcp::endpoint ep = entry.endpoint();
            acceptor->open(ep.protocol());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            // IPv6 listeners take IPv6 only, so that "::" and "0.0.0.0" can both be bound.
            if (ep.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true));
            acceptor->bind(ep);
            acceptor->listen();
            acceptors_.push_back(std::move(acceptor));
        }

        std::string host = cfg.host;
        int port = cfg.port;
        if (!acceptors_.empty()) {
            const tcp::endpoint local = acceptors_.front()->local_endpoint();
            host = local.address().to_string();
            port = local.port();
        }
        bound_port = port;
        for (const auto& acceptor : acceptors_)
            asio::co_spawn(ex, _accept_loop(acceptor), asio::detached);

        _status("listening " + host + ":" + std::to_string(port));
        log_info(log, "listening on " + host + ":" + std::to_string(port) + " (async)");
        if (cluster_) _start_cluster();

        // The heartbeat and expiry tasks end only when cancelled, which the wait for the stop flag
        // does as soon as it returns.
        co_await (_wait_for_stop() || _heartbeat_loop() || _gc_loop() || _cluster_loop());

        _close_listeners();
        _shutdown();
    }

    awaitable<void> _wait_for_stop() {
        while (!_stop_evt) {
            run_wake_->expires_at(asio::steady_timer::time_point::max());
            asio::error_code ec;
            co_await run_wake_->async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

    awaitable<void> _accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(as_tuple_awaitable);
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors and the like: say so and try again shortly, without spinning.
                log_error(log, "accept error: " + ec.message());
                asio::steady_timer pause(ex, std::chrono::milliseconds(100));
                co_await pause.async_wait(as_tuple_awaitable);
                continue;
            }
            asio::co_spawn(ex, _on_client(std::move(sock)), asio::detached);
        }
    }

    void _close_listeners() {
        for (const auto& acceptor : acceptors_) {
            asio::error_code ignored;
            acceptor->close(ignored);
        }
        acceptors_.clear();
        bound_port = 0;
    }

    void _shutdown() {
        _close_listeners();
        std::vector<ConnId> ids;
        {
            std::lock_guard lock(_clients_lock);
            ids = room_.ids();
        }
        for (const ConnId id : ids) _close_client(id, "server_stop");
        _status("stopped");
        log_info(log, "server stopped");
    }

    // Closes one connection: its record leaves the table (a master's registry entry with it),
    // its queued messages are dropped and its socket is closed at once. Only the first close of
    // a connection does anything; ids are never reused, so a late close of an ended connection
    // never touches a newer one from the same address.
    void _close_client(ConnId id, const std::string& reason = "closed") {
        std::optional<ConnRecord> rec;
        {
            std::lock_guard lock(_clients_lock);
            rec = room_.remove(id);
        }
        if (!rec) return;
        _sync_cluster();
        if (auth_) auth_->remove(id);
        meters_.erase(id);
        if (const auto it = sessions_.find(id); it != sessions_.end()) {
            const std::shared_ptr<HubSession> s = std::move(it->second);
            sessions_.erase(it);
            s->close();
        }
        info("client disconnected " + rec->addr + " (" + reason + ")");
    }

    // Adds a frame to a connection's queue without waiting. A full queue is first offered to the
    // socket; the connection is closed for backpressure only when the socket takes nothing more
    // and the queue is still full (a peer that has stopped reading, not one in a burst).
    void _enqueue(ConnId id, const OutFramePtr& frame) {
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        if (!it->second->deliver(frame)) _close_client(id, "backpressure");
    }

    void _enqueue(ConnId id, const Json& obj) { _enqueue(id, make_out_frame(obj)); }

    // Writes what every listed connection has queued: one gathered write each, without waiting.
    // Runs once after a batch of handling, so a connection that was sent many messages meanwhile
    // gets them in one system call.
    void _flush_dirty() {
        flush_posted_ = false;
        std::vector<std::shared_ptr<HubSession>> list;
        list.swap(dirty_);
        for (const auto& s : list) s->flush();
    }

    // ---- what the sessions ask of the server (server thread) ----

    void session_message(HubSession& s, std::string payload) override {
        // A trading event in the writer's own form is relayed in the bytes it came in, and only
        // its head is read; every other message is read whole.
        if (const std::optional<Json> head = relay_head(payload)) {
            _handle(s, *head, &payload);
        } else {
            _handle(s, decode_payload(payload), nullptr);
        }
    }

    void session_wrote(HubSession& s) override {
        std::lock_guard lock(_clients_lock);
        room_.note_tx(s.id(), wall_now());
    }

    void session_failed(HubSession& s, const std::string& reason) override {
        _close_client(s.id(), reason);
    }

    void session_dirty(const std::shared_ptr<HubSession>& s) override {
        dirty_.push_back(s);
        // Inside a read the flush comes at the read's end (session_read_end).
        if (!log_batch_ && !flush_posted_) {
            flush_posted_ = true;
            asio::post(*io_, [this] { _flush_dirty(); });
        }
    }

    void session_bytes(HubSession& s, std::size_t n) override {
        if (!limits_on_) return;
        const auto it = meters_.find(s.id());
        if (it == meters_.end()) return;
        if (auto over = it->second.on_bytes(n, steady_now())) _close_client(s.id(), *over);
    }

    void session_error(HubSession& s, const std::string& what) override {
        log_info(log, "client loop error " + s.addr() + ": " + log_cut(what, 400));
    }

    // The "rx" line (and the others) of every message of one read leave in one write, after
    // what the read queued for the connections: a relay never waits for the log.
    void session_read_begin() override {
        if (!log_batch_) log_batch_.emplace(log);
    }
    void session_read_end() override {
        _flush_dirty();
        log_batch_.reset();
    }

    awaitable<void> _heartbeat_loop() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(seconds(heartbeat_interval_s));
            co_await timer.async_wait(use_awaitable);
            try {
                std::vector<ConnId> ids;
                {
                    std::lock_guard lock(_clients_lock);
                    ids = room_.ids();
                }
                for (const ConnId id : ids) {
                    // Every connection gets a message of its own, with its own "msg_id".
                    if (sessions_.contains(id)) _enqueue(id, make_heartbeat());
                }
            } catch (const std::exception&) {
                // One failed pass never ends the heartbeats.
            }
        }
    }

    awaitable<void> _gc_loop() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(seconds(GC_INTERVAL_S));
            co_await timer.async_wait(use_awaitable);
            try {
                const double now = wall_now();
                std::vector<ConnId> idle;
                {
                    std::lock_guard lock(_clients_lock);
                    idle = room_.expired(now, client_ttl_s);
                }
                for (const ConnId id : idle) _close_client(id, "ttl");
                if (auth_) {
                    for (const ConnId id : auth_->overdue(steady_now()))
                        _close_client(id, "hello_timeout");
                }
            } catch (const std::exception&) {
            }
        }
    }

    awaitable<void> _on_client(tcp::socket sock) {
        asio::error_code ec;
        const tcp::endpoint peer = sock.remote_endpoint(ec);
        const std::string addr =
            ec ? std::string("unknown:0")
               : peer.address().to_string() + ":" + std::to_string(peer.port());

        // The connection's identity in every table; the address is only what log lines show.
        const ConnId id = next_id_++;
        bool admitted;
        {
            std::lock_guard lock(_clients_lock);
            admitted =
                room_.admit(id, addr, wall_now(), cfg.max_clients) == RegistryRoom::Admit::admitted;
        }
        if (!admitted) {
            asio::error_code ignored;
            sock.close(ignored);
            log_warning(log, "client rejected (max_clients)");
            co_return;
        }

        // Frames leave in one write each; without this a small frame could wait for the ack of
        // the previous one.
        sock.set_option(tcp::no_delay(true), ec);
        sock.non_blocking(true, ec);
        const auto s = tls_ctx_ ? std::make_shared<HubSession>(
                                      std::move(sock), id, addr, out_queue_max, *this, rx_buf_,
                                      *tls_ctx_, security_.tls_handshake_timeout_s)
                                : std::make_shared<HubSession>(std::move(sock), id, addr,
                                                               out_queue_max, *this, rx_buf_);
        sessions_.emplace(id, s);
        if (auth_) auth_->on_accept(id, addr, steady_now());
        if (limits_on_) meters_.emplace(id, PeerMeter(security_.limits, steady_now()));
        info("client connected " + addr);

        // Reader and writer, until either ends (the stream's end, a failure, a close).
        co_await s->run();
        _close_client(id,
                      s->close_reason().empty() ? std::string("client_end") : s->close_reason());
    }

    // One received message (the receive loop's steps after reading the frame). `as_received`:
    // the payload of a trading event of which `msg` holds only the head, relayed as it came.
    void _handle(HubSession& s, const Json& msg, const std::string* as_received) {
        const ConnId id = s.id();
        const std::string& addr = s.addr();
        const double now = wall_now();
        {
            std::lock_guard lock(_clients_lock);
            room_.note_rx(id, now);
        }
        front_.log_rx(msg, addr);
        const std::string kind = message_kind(msg);

        if (limits_on_) {
            const auto m = meters_.find(id);
            if (m != meters_.end()) {
                if (auto over = m->second.on_message(kind == EV_HELLO, steady_now())) {
                    _close_client(id, *over);
                    return;
                }
            }
        }
        std::optional<std::string> token;
        if (auth_ && !_authorize(s, kind, msg, token)) return;

        if (front_.repeated(msg, now)) {
            log_info(log, "dup drop msg_id=" + peer_text(member_or_null(msg, "msg_id")) +
                              " ev=" + log_cut(kind) + " @ " + addr);
            return;
        }

        RoomAction action;
        {
            std::lock_guard lock(_clients_lock);
            action = room_.on_message(id, kind, msg);
        }
        if (!action.log_line.empty()) info(action.log_line);
        if (token && action.reply && (*action.reply)["payload"].is_object())
            (*action.reply)["payload"]["session_token"] = *token;
        if (action.reply) _enqueue(id, *action.reply);
        if (action.then && auth_ && !_may_receive_snapshot(id)) action.then.reset();
        if (action.then) {
            if (const OutFramePtr frame = front_.encode_relay(*action.then)) _enqueue(id, frame);
        }
        if (cluster_ && (kind == EV_HELLO || kind == EV_SUBSCRIBE)) _sync_cluster();
        if (auth_ && !action.targets.empty()) _authorized_targets(id, kind, action.targets);
        const bool to_cluster = cluster_ && action.origin_master_id;
        if (!action.targets.empty() || to_cluster) {
            // Encoded once; every target's writer, and the other hubs, get the same bytes. A
            // message that cannot be framed again is refused here, and every connection stays.
            const OutFramePtr frame =
                as_received ? front_.relay_as_received(*as_received) : front_.encode_relay(msg);
            if (!frame) return;
            for (const ConnId target : action.targets) _enqueue(target, frame);
            if (to_cluster) cluster_->publish(*action.origin_master_id, frame);
        }
    }

    // ---- the cluster (server thread) ----

    void _post(std::function<void()> fn) {
        std::lock_guard lock(loop_mutex_);
        if (_loop != nullptr) asio::post(*_loop, std::move(fn));
    }

    void _start_cluster() {
        ClusterLink::Handlers h;
        // The link's threads only hand over to the loop.
        h.on_master_message = [this](const std::string& master_id, std::string bytes) {
            _post([this, master_id, bytes = std::move(bytes)]() mutable { _cluster_message(master_id, std::move(bytes)); });
        };
        h.on_announcement = [this](std::string bytes) {
            _post([this, bytes = std::move(bytes)] { _cluster_announcement(bytes); });
        };
        h.on_joined = [this] { _post([this] { _announce(true); }); };
        cluster_->start(std::move(h));
        _sync_cluster();
    }

    // Seconds between two announcements of this hub's masters; another hub forgets them after
    // three announcements missed.
    double _announce_interval() const { return std::clamp(heartbeat_interval_s, 0.05, 5.0); }

    awaitable<void> _cluster_loop() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            if (!cluster_) {
                timer.expires_at(asio::steady_timer::time_point::max());
            } else {
                timer.expires_after(seconds(_announce_interval()));
            }
            co_await timer.async_wait(use_awaitable);
            try {
                _announce(false);
                std::lock_guard lock(_clients_lock);
                room_.expire_remote(wall_now());
            } catch (const std::exception&) {
            }
        }
    }

    void _announce(bool ask) {
        if (!cluster_) return;
        HubAnnouncement a;
        a.hub_id = hub_id_;
        a.ask = ask;
        {
            std::lock_guard lock(_clients_lock);
            a.masters = room_.local_masters();
        }
        cluster_->announce(encode_announcement(a));
        announced_ = std::move(a.masters);
    }

    // Tells the link which masters this hub's slaves follow now, and the other hubs which
    // masters it holds, when either has changed.
    void _sync_cluster() {
        if (!cluster_) return;
        std::set<std::string> followed;
        std::vector<RemoteMaster> masters;
        {
            std::lock_guard lock(_clients_lock);
            followed = room_.followed_masters();
            masters = room_.local_masters();
        }
        if (followed != followed_) {
            followed_ = followed;
            cluster_->follow(std::move(followed));
        }
        const auto same = [](const RemoteMaster& a, const RemoteMaster& b) {
            return a.master_id == b.master_id && a.addr == b.addr;
        };
        if (!announced_ || !std::equal(masters.begin(), masters.end(), announced_->begin(), announced_->end(), same))
            _announce(false);
    }

    // A message of `master_id` from another hub: checked, then relayed with its bytes unchanged.
    void _cluster_message(const std::string& master_id, std::string bytes) {
        Json msg;
        std::string kind;
        try {
            msg = decode_cluster_frame(bytes);
            kind = message_kind(msg);
        } catch (const std::exception& e) {
            log_warning(log, "cluster: dropped a message of master " + log_safe(log_cut(master_id)) +
                                 " from NATS: " + log_safe(log_cut(e.what())));
            return;
        }
        const double now = wall_now();
        front_.log_rx(msg, "cluster");
        if (front_.repeated(msg, now)) {
            log_info(log, "dup drop msg_id=" + peer_text(member_or_null(msg, "msg_id")) + " ev=" + log_cut(kind) +
                              " @ cluster");
            return;
        }
        RoomAction action;
        {
            std::lock_guard lock(_clients_lock);
            action = room_.on_cluster_message(master_id, kind, msg);
        }
        if (auth_) {
            std::erase_if(action.targets,
                          [&](ConnId target) { return !auth_->may_follow(target, master_id); });
        }
        if (action.targets.empty()) return;
        auto frame = std::make_shared<OutFrame>();
        frame->bytes = std::move(bytes);
        for (const ConnId target : action.targets) _enqueue(target, frame);
    }

    void _cluster_announcement(const std::string& bytes) {
        HubAnnouncement a;
        try {
            a = decode_announcement(bytes);
        } catch (const std::exception& e) {
            log_warning(log, "cluster: dropped an announcement from NATS: " + log_safe(log_cut(e.what())));
            return;
        }
        if (a.hub_id == hub_id_) return;
        {
            std::lock_guard lock(_clients_lock);
            room_.set_remote_masters(a.hub_id, std::move(a.masters), wall_now() + 3 * _announce_interval() + 1.0);
        }
        if (a.ask) _announce(false);
    }

    // The authenticating hub's word on a message (before the duplicate check, so that nothing
    // a peer without a session sends is remembered). False: the message goes no further.
    // `token`: the session token of an accepted "HELLO", for its "HELLO_ACK".
    bool _authorize(HubSession& s, const std::string& kind, const Json& msg, std::optional<std::string>& token) {
        const ConnId id = s.id();
        AuthStep step = auth_->on_message(id, kind, msg, steady_now());
        switch (step.verdict) {
            case AuthStep::Verdict::pass:
                token = std::move(step.token);
                return true;
            case AuthStep::Verdict::drop:
                if (!step.log_line.empty()) log_warning(log, log_safe(step.log_line));
                return false;
            case AuthStep::Verdict::reply:
                _enqueue(id, *step.reply);
                return false;
            case AuthStep::Verdict::deny:
                log_warning(log, log_safe(step.log_line));
                _enqueue(id, *step.reply);
                s.close_when_written("auth_denied: " + step.reason);
                return false;
            case AuthStep::Verdict::close:
                _close_client(id, step.reason);
                return false;
        }
        return false;
    }

    // Only connections with a session receive anything relayed; a master's trading events and
    // snapshots only those whose account may follow that master.
    // With accounts on, a slave gets the kept snapshot of the master it now follows only when its
    // account may follow that master (as for the master's events).
    bool _may_receive_snapshot(ConnId id) {
        std::optional<std::string> followed;
        {
            std::lock_guard lock(_clients_lock);
            const ConnRecord* rec = room_.find(id);
            if (rec) followed = rec->selected_master_id;
        }
        return followed && auth_->may_follow(id, *followed);
    }

    void _authorized_targets(ConnId sender, const std::string& kind, std::vector<ConnId>& targets) {
        std::optional<std::string> origin;
        if (is_trading_event(kind) || kind == EV_SNAPSHOT) {
            std::lock_guard lock(_clients_lock);
            const ConnRecord* rec = room_.find(sender);
            origin = rec && rec->master_id ? rec->master_id : std::nullopt;
            if (!origin) {
                targets.clear();
                return;
            }
        }
        std::erase_if(targets, [&](ConnId target) {
            return origin ? !auth_->may_follow(target, *origin) : !auth_->has_session(target);
        });
    }

    // ---- state ----

    mutable std::mutex thread_mutex_;
    mutable std::condition_variable ended_cv_;
    std::thread _thread;
    bool thread_running_ = false;  // guarded by thread_mutex_
    std::atomic<bool> _stop_evt{false};

    std::mutex loop_mutex_;
    asio::io_context* _loop = nullptr;  // guarded by loop_mutex_

    // Server thread only.
    asio::io_context* io_ = nullptr;
    asio::steady_timer* run_wake_ = nullptr;
    std::vector<std::shared_ptr<HubSession>> dirty_;  // connections with frames for the next flush
    std::optional<LogBatch> log_batch_;  // while the messages of one read are handled
    bool flush_posted_ = false;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;  // `_srv`
    std::unordered_map<ConnId, std::shared_ptr<HubSession>> sessions_;
    ConnId next_id_ = 1;  // never reused while the server object lives, restarts included
    HubSession::ReadBuffer rx_buf_{};

    mutable std::mutex _clients_lock;
    RegistryRoom room_;  // `_clients`, `_masters`, `_default_master_id`
    HubFront front_;  // the "rx" line, the duplicate table (`_seen_msgids`), relay encoding

    // The cluster (set before start; server thread afterwards).
    std::unique_ptr<ClusterLink> cluster_;
    const std::string hub_id_ = uuid4();
    std::set<std::string> followed_;                         // what the link was told last
    std::optional<std::vector<RemoteMaster>> announced_;     // what the others were told last

    // The authenticating hub (set before start; server thread afterwards).
    HubSecurity security_;
    std::shared_ptr<asio::ssl::context> tls_ctx_;  // TLS on every connection when present
    std::unique_ptr<HubAuth> auth_;                // accounts and sessions when present
    bool limits_on_ = false;
    std::unordered_map<ConnId, PeerMeter> meters_;  // per connection, when limits are on
    std::mutex accounts_mutex_;
    std::shared_ptr<const Accounts> pending_accounts_;  // guarded by accounts_mutex_
};

}  // namespace detail

AsyncTCPServer::AsyncTCPServer(ServerConfig cfg, StatusHandler on_status, Logger logger) {
    const double hb = cfg.heartbeat_interval_s;
    const double ttl = cfg.client_ttl_s;
    const int qmax = cfg.out_queue_max;
    const bool compat = cfg.compat_broadcast_for_v1;
    s_ = std::make_shared<detail::AsyncServerState>(std::move(cfg), std::move(on_status), std::move(logger),
                                                    hb, ttl, qmax, compat);
}

AsyncTCPServer::AsyncTCPServer(ServerConfig cfg, StatusHandler on_status, Logger logger,
                               double heartbeat_interval_s, double client_ttl_s, int out_queue_max,
                               bool compat_broadcast_for_v1)
    : AsyncTCPServer(
          [&] {
              cfg.heartbeat_interval_s = heartbeat_interval_s;
              cfg.client_ttl_s = client_ttl_s;
              cfg.out_queue_max = out_queue_max;
              cfg.compat_broadcast_for_v1 = compat_broadcast_for_v1;
              return std::move(cfg);
          }(),
          std::move(on_status), std::move(logger)) {}

AsyncTCPServer::~AsyncTCPServer() {
    s_->stop();
    s_->join();
}

void AsyncTCPServer::set_security(HubSecurity security) {
    s_->set_security(std::move(security));
}
void AsyncTCPServer::set_cluster(std::unique_ptr<ClusterLink> link) {
    s_->set_cluster(std::move(link));
}
void AsyncTCPServer::set_accounts(std::shared_ptr<const Accounts> accounts) {
    s_->set_accounts(std::move(accounts));
}

void AsyncTCPServer::start() {
    s_->start();
}
void AsyncTCPServer::stop() {
    s_->stop();
}
std::vector<Json> AsyncTCPServer::client_meta_snapshot() const {
    return s_->client_meta_snapshot();
}
int AsyncTCPServer::bound_port() const {
    return s_->bound_port;
}
bool AsyncTCPServer::running() const {
    return s_->running();
}
bool AsyncTCPServer::wait_ended(double timeout_s) const {
    return s_->wait_ended(timeout_s);
}
const ServerConfig& AsyncTCPServer::cfg() const {
    return s_->cfg;
}

}  // namespace kestrune
