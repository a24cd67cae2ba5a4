#include "transport/tcp_server.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/frame_blocking.h"
#include "transport/hub_front.h"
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

    // The "rx" line, the duplicate table (`_seen_msgids`, under its own lock), relay encoding.
    std::unique_ptr<HubFront> front;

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
    if (failure) log_info(log, "client disconnected " + addr.text() + " (" + log_cut(*failure, 400) + ")");
    sock->close();
    std::lock_guard lock(clients_lock);
    room.remove(id);
    sockets.erase(id);
}

void ServerState::handle(ConnId id, const ClientAddress& addr, Socket& sock, const Json& msg) {
    front->log_rx(msg, addr.text());
    const std::string ev = message_kind(msg);
    // A "HELLO" is never looked up in the duplicate table: a repeated one is answered every time.
    if (ev != EV_HELLO && front->repeated(msg, wall_now())) {
        std::string sender_role;
        {
            std::lock_guard lock(clients_lock);
            sender_role = room.sender_role(id);
        }
        log_info(log, "dup drop msg_id=" + peer_text(member_or_null(msg, "msg_id")) + " ev=" + log_cut(ev) +
                          " from " + log_cut(sender_role));
        return;
    }

    // The room decides; the server writes. Relayed bytes are framed once, before the lock; a
    // message that cannot be framed again reaches nobody, and nobody is dropped for it.
    OutFramePtr frame;
    ThreadedAction action;
    {
        std::lock_guard lock(clients_lock);
        action = room.on_message(id, addr, ev, msg);
    }
    if (!action.log_line.empty()) log_info(log, action.log_line);
    if (action.reply) {
        std::optional<std::string> ack_failure;
        bool acked = false;
        {
            std::lock_guard lock(clients_lock);
            // Not to a connection that the server let go meanwhile (a stop).
            if (room.holds(id)) {
                try {
                    send_frame(sock, *action.reply);
                    acked = true;
                } catch (const std::exception& e) {
                    ack_failure = e.what();
                    // Part of the frame may have left: nothing more could be read right on this
                    // connection, so the next read ends it.
                    sock.close();
                }
            }
        }
        if (ack_failure) log_warning(log, "HELLO_ACK send failed: " + log_cut(*ack_failure, 400));
        if (acked) log_info(log, "HELLO acknowledged -> " + addr.text() + " role=" + log_cut(action.role));
    }
    if (action.targets.empty()) return;

    frame = front->encode_relay(msg);
    if (!frame) return;
    std::lock_guard lock(clients_lock);
    // Connections that left meanwhile are skipped by write_all.
    for (ConnId f : write_all(action.targets, frame->bytes)) {
        sockets[f]->close();
        sockets.erase(f);
        if (action.forget_failed) {
            room.remove(f);
        } else {
            room.drop(f);
        }
    }
}

}  // namespace detail

TCPServer::TCPServer(ServerConfig cfg, StatusHandler on_status, Logger logger)
    : s_(std::make_shared<detail::ServerState>(std::move(cfg))) {
    s_->on_status = std::move(on_status);
    s_->log = logger ? std::move(logger) : get_logger("TCPServer");
    s_->front = std::make_unique<HubFront>(s_->log);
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
    int port = 0;
    {
        std::lock_guard lock(s_->srv_mutex);
        if (s_->srv) throw RuntimeError("server already started");
        s_->stop.store(false);
        s_->srv = Listener::listen(s_->cfg.host, s_->cfg.port);
        port = s_->srv->local_port();
        s_->spawn([s = s_.get()] { s->accept_loop(); });
    }
    // Reported outside the lock, so that the handler may call bound_port() or stop(). The port
    // is the one bound: with port 0 configured, the one the system chose.
    const std::string where = s_->cfg.host + ":" + std::to_string(port);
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
