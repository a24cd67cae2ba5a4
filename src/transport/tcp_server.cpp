#include "transport/tcp_server.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "transport/duplicate_table.h"
#include "transport/messages.h"
#include "transport/socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestrune {

namespace detail {

namespace {

constexpr double ACCEPT_TIMEOUT_S = 1.0;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A value of a received message as it goes into a log line.
std::string peer_text(const Json& v) { return log_safe(log_text(v)); }

}  // namespace

struct ServerState {
    ServerConfig cfg;
    StatusHandler on_status;
    Logger log;

    std::atomic<bool> stop{false};

    mutable std::mutex srv_mutex;  // guards `srv`
    std::shared_ptr<Listener> srv;

    // _clients_lock: the room, the sockets of the held connections, and every client write.
    mutable std::mutex clients_lock;
    ThreadedRoom room;
    std::unordered_map<ConnId, std::shared_ptr<Socket>> sockets;
    std::atomic<ConnId> next_id{1};

    std::mutex seen_lock;  // _seen_lock
    DuplicateTable seen_msgids;

    // Background threads. Each is joined, by the accept loop once it has finished or by the
    // owner's destructor, so that nothing of a thread (its thread-local clean-up included)
    // outlives the server.
    std::mutex threads_mutex;
    std::unordered_map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
    std::uint64_t next_thread = 0;

    explicit ServerState(ServerConfig c) : cfg(std::move(c)), room(cfg.max_clients) {}

    void status(const std::string& text) {
        if (!on_status) return;
        try {
            on_status(text);
        } catch (...) {
        }
    }

    void spawn(std::function<void()> body) {
        std::lock_guard lock(threads_mutex);
        const std::uint64_t key = next_thread++;
        threads.emplace(key, std::thread([this, key, body = std::move(body)] {
            body();
            std::lock_guard done(threads_mutex);
            finished.push_back(key);
        }));
    }

    // Joins the threads that have finished.
    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(threads_mutex);
            for (std::uint64_t key : finished) {
                const auto it = threads.find(key);
                if (it == threads.end()) continue;
                done.push_back(std::move(it->second));
                threads.erase(it);
            }
            finished.clear();
        }
        for (auto& t : done) t.join();
    }

    // Joins every thread; each ends on its own once the server is stopped.
    void join_all() {
        for (;;) {
            std::vector<std::thread> all;
            {
                std::lock_guard lock(threads_mutex);
                for (auto& [key, t] : threads) all.push_back(std::move(t));
                threads.clear();
                finished.clear();
            }
            if (all.empty()) return;
            for (auto& t : all) t.join();
        }
    }

    // Writes `frame` to each of `targets` under the held clients_lock; returns those that failed.
    std::vector<ConnId> write_all(const std::vector<ConnId>& targets, const std::string& frame) {
        std::vector<ConnId> failed;
        for (ConnId t : targets) {
            const auto it = sockets.find(t);
            if (it == sockets.end()) continue;
            try {
                it->second->send_all(frame.data(), frame.size());
            } catch (const std::exception&) {
                failed.push_back(t);
            }
        }
        return failed;
    }

    void broadcast(const Json& msg, std::optional<ConnId> exclude) {
        std::string frame;
        try {
            frame = encode_frame(msg);
        } catch (const ValueError& e) {
            // Too large to frame: the fault of the message, not of any receiver, so nobody is
            // dropped for it.
            log_warning(log, std::string("broadcast failed: ") + e.what());
            return;
        }
        std::lock_guard lock(clients_lock);
        for (ConnId f : write_all(room.others(exclude), frame)) {
            sockets[f]->close();
            sockets.erase(f);
            room.drop(f);
        }
    }

    void accept_loop();
    void client_loop(ConnId id, ClientAddress addr, std::shared_ptr<Socket> sock);
    void handle(ConnId id, const ClientAddress& addr, Socket& sock, const Json& msg);
    void register_and_ack(ConnId id, const ClientAddress& addr, Socket& sock, const Json& msg);
    void relay_trading(ConnId id, const ClientAddress& addr, const std::string& ev, const std::string& sender_role,
                       const Json& msg);
};

void ServerState::accept_loop() {
    while (!stop.load()) {
        reap();
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard lock(srv_mutex);
            listener = srv;
        }
        if (!listener) break;
        std::shared_ptr<Socket> sock;
        try {
            sock = listener->accept(ACCEPT_TIMEOUT_S);
        } catch (const std::exception& e) {
            if (!stop.load()) log_error(log, std::string("accept error: ") + e.what());
            break;
        }
        if (!sock) continue;
        sock->set_timeout(cfg.socket_timeout_s);
        const ClientAddress addr = ClientAddress::parse(sock->peer_address());
        const ConnId id = next_id.fetch_add(1);
        bool admitted;
        {
            std::lock_guard lock(clients_lock);
            admitted = room.admit(id, addr);
            if (admitted) sockets.emplace(id, sock);
        }
        if (!admitted) {
            sock->close();
            log_warning(log, "client rejected (max_clients)");
            continue;
        }
        log_info(log, "client connected " + addr.text());
        spawn([this, id, addr, sock] { client_loop(id, addr, sock); });
    }
}

void ServerState::client_loop(ConnId id, ClientAddress addr, std::shared_ptr<Socket> sock) {
    std::optional<std::string> failure;
    try {
        while (!stop.load()) {
            Json msg;
            try {
                msg = recv_frame(*sock);
            } catch (const TimeoutError&) {
                // No frame yet; bytes of a frame in progress stay in the socket for the next read.
                continue;
            }
            handle(id, addr, *sock, msg);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log_info(log, "client disconnected " + addr.text() + " (" + log_safe(*failure) + ")");
    sock->close();
    std::lock_guard lock(clients_lock);
    room.remove(id);
    sockets.erase(id);
}

void ServerState::handle(ConnId id, const ClientAddress& addr, Socket& sock, const Json& msg) {
    try {
        log_info(log, "rx " + peer_text(member_or_null(msg, "event")) + " from " +
                          peer_text(member_or_null(msg, "source")) + " @ " + addr.text());
    } catch (...) {
    }
    const std::string ev = message_kind(msg);
    if (ev == EV_HELLO) {
        // Never looked up in the duplicate table: a repeated "HELLO" is answered every time.
        register_and_ack(id, addr, sock, msg);
        return;
    }
    std::string sender_role;
    {
        std::lock_guard lock(clients_lock);
        sender_role = room.sender_role(id);
    }
    if (const auto key = dedup_key(msg)) {
        const double now = wall_now();
        bool repeated;
        {
            std::lock_guard lock(seen_lock);
            repeated = seen_msgids.purge_and_seen(*key, now);
        }
        if (repeated) {
            log_info(log, "dup drop msg_id=" + peer_text(member_or_null(msg, "msg_id")) + " ev=" + log_safe(ev) +
                              " from " + log_safe(sender_role));
            return;
        }
    }
    if (is_trading_event(ev)) {
        relay_trading(id, addr, ev, sender_role, msg);
        return;
    }
    broadcast(msg, id);
}

void ServerState::relay_trading(ConnId id, const ClientAddress& addr, const std::string& ev,
                                const std::string& sender_role, const Json& msg) {
    // Framed once for every slave, before the lock.
    std::string frame;
    std::string frame_error;
    try {
        frame = encode_frame(msg);
    } catch (const ValueError& e) {
        frame_error = e.what();
    }
    bool relayed;
    {
        std::lock_guard lock(clients_lock);
        const auto targets = room.relay_targets(id);
        relayed = targets.has_value();
        if (relayed && frame_error.empty()) {
            for (ConnId f : write_all(*targets, frame)) {
                sockets[f]->close();
                sockets.erase(f);
                room.remove(f);
            }
        }
    }
    if (!relayed) {
        log_info(log, "ignored " + log_safe(ev) + " from non-active sender role=" + log_safe(sender_role) + " @ " +
                          addr.text());
    } else if (!frame_error.empty()) {
        // Re-encoded larger than a frame may be: no slave could read it, and none is dropped.
        log_warning(log, "relay failed: " + frame_error);
    }
}

void ServerState::register_and_ack(ConnId id, const ClientAddress& addr, Socket& sock, const Json& msg) {
    const std::optional<Json> payload = message_payload(msg);
    if (!payload) throw ValueError("invalid HELLO: payload is not an object");
    std::string role = hello_role(*payload);
    {
        std::lock_guard lock(clients_lock);
        role = room.register_hello(id, addr, *payload, role);
    }
    const Json account = hello_account(*payload);
    log_info(log, "registered " + log_safe(role) + " @ " + addr.text() + " login=" +
                      peer_text(member_or_null(account, "login")) + " server=" +
                      peer_text(member_or_null(account, "server")) + " mode=" +
                      peer_text(member_or_null(account, "trade_mode")) + " leverage=" +
                      peer_text(member_or_null(account, "leverage")));
    bool held;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(clients_lock);
        held = room.holds(id);
        if (held) {
            try {
                send_frame(sock, make_hello_ack_threaded(role, room.active_master_text()));
            } catch (const std::exception& e) {
                failure = e.what();
                // Part of the frame may have left: nothing more could be read right on this
                // connection, so the next read ends it.
                sock.close();
            }
        }
    }
    if (!held) return;
    if (failure) {
        log_warning(log, "HELLO_ACK send failed: " + log_safe(*failure));
    } else {
        log_info(log, "HELLO acknowledged -> " + addr.text() + " role=" + log_safe(role));
    }
}

}  // namespace detail

TCPServer::TCPServer(ServerConfig cfg, StatusHandler on_status, Logger logger)
    : s_(std::make_shared<detail::ServerState>(std::move(cfg))) {
    s_->on_status = std::move(on_status);
    s_->log = logger ? std::move(logger) : get_logger("TCPServer");
}

TCPServer::~TCPServer() {
    bool listening;
    {
        std::lock_guard lock(s_->srv_mutex);
        listening = s_->srv != nullptr;
    }
    if (listening) stop();
    s_->join_all();
}

void TCPServer::start() {
    std::lock_guard lock(s_->srv_mutex);
    if (s_->srv) throw RuntimeError("server already started");
    s_->stop.store(false);
    s_->srv = Listener::listen(s_->cfg.host, s_->cfg.port);
    s_->spawn([s = s_.get()] { s->accept_loop(); });
    const std::string where = s_->cfg.host + ":" + std::to_string(s_->cfg.port);
    s_->status("listening " + where);
    log_info(s_->log, "listening on " + where);
}

void TCPServer::stop() {
    s_->stop.store(true);
    std::shared_ptr<Listener> srv;
    {
        std::lock_guard lock(s_->srv_mutex);
        srv = std::move(s_->srv);
    }
    if (srv) srv->close();
    {
        std::lock_guard lock(s_->clients_lock);
        for (auto& [id, sock] : s_->sockets) sock->close();
        s_->sockets.clear();
        s_->room.clear_clients();
    }
    s_->status("stopped");
    log_info(s_->log, "server stopped");
}

std::vector<ClientAddress> TCPServer::clients() const {
    std::lock_guard lock(s_->clients_lock);
    return s_->room.addresses();
}

std::vector<Json> TCPServer::client_meta_snapshot() const {
    std::lock_guard lock(s_->clients_lock);
    return s_->room.meta_snapshot();
}

void TCPServer::broadcast(const Json& msg, const std::optional<ClientAddress>& exclude) {
    std::optional<ConnId> excluded;
    if (exclude) {
        std::lock_guard lock(s_->clients_lock);
        excluded = s_->room.find(*exclude);
    }
    s_->broadcast(msg, excluded);
}

int TCPServer::bound_port() const {
    std::lock_guard lock(s_->srv_mutex);
    return s_->srv ? s_->srv->local_port() : 0;
}

const ServerConfig& TCPServer::cfg() const { return s_->cfg; }

}  // namespace kestrune
