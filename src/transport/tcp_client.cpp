#include "transport/tcp_client.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"
#include "transport/tls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune {

namespace detail {

struct ClientState {
    ClientConfig cfg;
    FrameHandler on_message;
    StatusHandler on_status;
    Logger log;
    TCPClient::PauseFunction pause_fn;

    std::atomic<bool> stop{false};

    // Guards `sock`: testing, taking, clearing and closing the held socket. Reads and writes
    // run on a copy of the shared_ptr, outside this lock; Socket::close() is safe against them.
    mutable std::mutex sock_mutex;
    std::shared_ptr<Socket> sock;

    std::mutex send_lock;  // _send_lock

    // Reader thread life. `running` and `connect_gen` change under the mutex, so that a
    // connect() racing the thread's exit is either seen by the thread or starts a new one.
    // `threads` counts the threads that still hold this state; it lives apart from the state so
    // that a thread can drop its hold on the state first and report its end after.
    struct Life {
        std::mutex mutex;
        std::condition_variable cv;
        bool running = false;
        std::uint64_t connect_gen = 0;
        int threads = 0;
        // The latest reader thread: joined by shutdown() or by the next connect(), so that
        // nothing of it (its thread-local clean-up included) outlives an orderly end; detached
        // when the owner goes without one.
        std::thread thread;
    };
    std::shared_ptr<Life> life = std::make_shared<Life>();

    // Callbacks run under this lock while the owner lives; the destructor takes it to switch
    // them off. Recursive so that a callback may destroy its own client.
    std::recursive_mutex cb_mutex;
    bool callbacks_alive = true;

    // The default pause waits here; only shutdown() and the owner's destruction cut it short.
    std::mutex pause_mutex;
    std::condition_variable pause_cv;
    bool cut_pause = false;

    void status(const std::string& text) {
        std::lock_guard lock(cb_mutex);
        if (!callbacks_alive || !on_status) return;
        try {
            on_status(text);
        } catch (...) {
        }
    }

    void deliver(const Json& msg) {
        std::lock_guard lock(cb_mutex);
        if (callbacks_alive) on_message(msg);
    }

    void hold(const std::shared_ptr<Socket>& s) {
        std::lock_guard lock(sock_mutex);
        sock = s;
    }

    // Forgets `s` if it is still the held socket, then closes it.
    void drop(const std::shared_ptr<Socket>& s) {
        if (!s) return;
        {
            std::lock_guard lock(sock_mutex);
            if (sock == s) sock.reset();
        }
        s->close();
    }

    void pause(double seconds) {
        if (pause_fn) {
            pause_fn(seconds);
            return;
        }
        std::unique_lock lock(pause_mutex);
        pause_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cut_pause; });
    }
};

namespace {

std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// The connection loop of the reader thread.
void connection_loop(const std::shared_ptr<ClientState>& s, std::uint64_t gen) {
    const ClientConfig& cfg = s->cfg;
    std::vector<std::pair<std::string, int>> hubs{{cfg.host, cfg.port}};
    hubs.insert(hubs.end(), cfg.more_hubs.begin(), cfg.more_hubs.end());
    std::size_t next = 0;
    for (;;) {
        double pause = cfg.reconnect_min_s;
        std::size_t failed_in_a_row = 0;
        while (!s->stop.load()) {
            std::shared_ptr<Socket> sock;
            std::exception_ptr failure;
            const auto& [host, port] = hubs[next];
            try {
                s->status("connecting");
                log_info(s->log, "connecting to " + host + ":" + std::to_string(port) + " ...");
                sock = Socket::connect(host, port, cfg.socket_timeout_s);
                sock->set_timeout(cfg.socket_timeout_s);
                if (cfg.tls) {
                    // stop() cannot reach a socket that is not held yet: the handshake ends
                    // within the time-out at the latest.
                    sock->start_tls(TlsClientConfig{cfg.tls_ca_file, cfg.tls_server_name}, host,
                                    cfg.socket_timeout_s);
                }
                s->hold(sock);
                s->status("connected");
                log_info(s->log, "connected");
                pause = cfg.reconnect_min_s;
                failed_in_a_row = 0;
                while (!s->stop.load()) {
                    Json msg;
                    try {
                        msg = recv_frame(*sock);
                    } catch (const TimeoutError&) {
                        // No frame yet; bytes of a frame in progress stay in the socket.
                        continue;
                    }
                    s->deliver(msg);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) break;  // the stop flag was seen
            const std::string e = error_text(failure);
            s->status("disconnected: " + e);
            log_warning(s->log, "disconnected: " + log_safe(e));
            s->drop(sock);
            if (!cfg.reconnect || s->stop.load()) break;
            next = (next + 1) % hubs.size();
            // With another hub left to try in this round, it is dialled at once.
            if (++failed_in_a_row < hubs.size()) continue;
            failed_in_a_row = 0;
            s->pause(pause);
            pause = std::min(cfg.reconnect_max_s, pause * 1.7);
        }
        s->status("stopped");
        {
            std::shared_ptr<Socket> held;
            {
                std::lock_guard lock(s->sock_mutex);
                held = std::move(s->sock);
            }
            if (held) held->close();
        }
        std::lock_guard lock(s->life->mutex);
        if (s->life->connect_gen != gen && !s->stop.load()) {
            gen = s->life->connect_gen;  // connect() came while this thread was ending: go on
            continue;
        }
        s->life->running = false;
        return;
    }
}

void reader_thread(std::shared_ptr<ClientState> s, std::uint64_t gen) {
    connection_loop(s, gen);
    const std::shared_ptr<ClientState::Life> life = s->life;
    s.reset();  // the state (and what it holds) is let go before the end is reported
    std::lock_guard lock(life->mutex);
    if (--life->threads == 0) life->cv.notify_all();
}

}  // namespace

}  // namespace detail

TCPClient::TCPClient(ClientConfig cfg, FrameHandler on_message, StatusHandler on_status, Logger logger)
    : s_(std::make_shared<detail::ClientState>()) {
    s_->cfg = std::move(cfg);
    s_->on_message = std::move(on_message);
    s_->on_status = std::move(on_status);
    s_->log = logger ? std::move(logger) : get_logger("TCPClient");
}

TCPClient::~TCPClient() {
    stop();
    {
        std::lock_guard lock(s_->life->mutex);
        if (s_->life->thread.joinable()) s_->life->thread.detach();
    }
    {
        std::lock_guard lock(s_->cb_mutex);
        s_->callbacks_alive = false;
    }
    {
        std::lock_guard lock(s_->pause_mutex);
        s_->cut_pause = true;
    }
    s_->pause_cv.notify_all();
}

void TCPClient::connect() {
    {
        std::lock_guard lock(s_->pause_mutex);
        s_->cut_pause = false;
    }
    std::thread previous;
    {
        std::lock_guard lock(s_->life->mutex);
        s_->stop.store(false);
        ++s_->life->connect_gen;
        if (s_->life->running) return;
        s_->life->running = true;
        ++s_->life->threads;
        previous = std::move(s_->life->thread);
        s_->life->thread = std::thread(detail::reader_thread, s_, s_->life->connect_gen);
    }
    // The previous thread has left its loop; this waits out its last steps.
    if (previous.joinable()) previous.join();
}

void TCPClient::stop() {
    s_->stop.store(true);
    std::shared_ptr<Socket> held;
    {
        std::lock_guard lock(s_->sock_mutex);
        held = std::move(s_->sock);
    }
    if (held) held->close();
}

bool TCPClient::is_connected() const {
    std::lock_guard lock(s_->sock_mutex);
    return s_->sock != nullptr;
}

bool TCPClient::send(const Json& obj) {
    std::lock_guard send_guard(s_->send_lock);
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard lock(s_->sock_mutex);
        sock = s_->sock;
    }
    if (!sock) return false;
    try {
        send_frame(*sock, obj);
        return true;
    } catch (const std::exception& e) {
        log_warning(s_->log, std::string("send failed: ") + log_safe(e.what()));
        s_->drop(sock);
        return false;
    }
}

bool TCPClient::running() const {
    std::lock_guard lock(s_->life->mutex);
    return s_->life->running;
}

bool TCPClient::shutdown(double timeout_s) {
    stop();
    {
        std::lock_guard lock(s_->pause_mutex);
        s_->cut_pause = true;
    }
    s_->pause_cv.notify_all();
    std::thread ended;
    {
        std::unique_lock lock(s_->life->mutex);
        if (!s_->life->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                   [this] { return s_->life->threads == 0; })) {
            return false;
        }
        ended = std::move(s_->life->thread);
    }
    if (ended.joinable()) ended.join();
    return true;
}

const ClientConfig& TCPClient::cfg() const { return s_->cfg; }

void TCPClient::set_pause_function(PauseFunction pause) { s_->pause_fn = std::move(pause); }

}  // namespace kestrune
