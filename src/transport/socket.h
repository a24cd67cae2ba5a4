// Blocking TCP sockets with per-socket time-outs: the hub client and the threaded hub server
// move their bytes through these. The operating system calls sit in socket_posix.cpp
// (socket_win.cpp on Windows); nothing else in the project touches a native socket handle.
//
// Threading: one thread reads and one (serialised by the caller) writes; close() may be called
// from any thread at any time, any number of times. The native handle is released only in the
// destructor, so no thread can ever use a handle after another closed it: close() shuts the
// connection down, which ends a read or write in progress in another thread at once.
//
// TLS: start_tls() turns a connected socket into the client side of a TLS connection
// (socket_tls_posix.cpp); send_all and recv_some then move their bytes through it, with the
// same time-outs and the same close(). One read and one write may still run at once: each TLS
// call is short (the socket is non-blocking then) and serialised, and waiting happens outside.
#pragma once

#include "transport/frame.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune {

struct TlsClientConfig;

class Socket {
public:
    using Handle = std::intptr_t;

    // Resolves `host` and connects to each of its addresses in the resolver's order until one
    // connects, each attempt limited to `timeout_s`. Throws TimeoutError ("timed out") or
    // OSError with the last failure when none connects, and OSError for a port outside 1-65535.
    // `receive_buffer_bytes` > 0 sets the socket's receive buffer before it connects (so that
    // the window offered to the peer is that small from the start); 0 keeps the system's.
    static std::shared_ptr<Socket> connect(const std::string& host, int port, double timeout_s,
                                           int receive_buffer_bytes = 0);

    explicit Socket(Handle handle);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Read and write time-out of every later call; 0 or less waits without limit.
    void set_timeout(double seconds);

    // Writes every byte or throws: TimeoutError ("timed out") when the whole call outlives the
    // time-out, ConnectionError ("socket closed") after close(), OSError otherwise. Bytes may
    // have left before a failure.
    void send_all(const char* data, std::size_t size);

    // Receives at most `max` bytes; returns 0 when the peer closed the connection (or after
    // close()). Throws TimeoutError when nothing arrived within the time-out, OSError otherwise.
    std::size_t recv_some(char* data, std::size_t max);

    // Shuts the connection down. Idempotent and thread-safe; errors are ignored.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(); }

    // The client side of a TLS handshake, within `timeout_s`: the hub's certificate must chain
    // to the configured CA file (else the system's CA store) and carry `cfg.server_name`, else
    // `host` (a host name, or an IP address). Throws OSError "tls handshake failed: {reason}"
    // or TimeoutError ("timed out"); the socket is then of no further use.
    void start_tls(const TlsClientConfig& cfg, const std::string& host, double timeout_s);
    bool is_tls() const { return tls_ != nullptr; }

    // "host:port" of the peer; empty when unknown.
    std::string peer_address() const;

    // The frame being read on this connection. Bytes of a frame that a read time-out
    // interrupted stay here, and the next recv_frame resumes with them.
    FrameDecoder& rx() { return rx_; }

private:
    struct TlsState;
    void tls_send_all(const char* data, std::size_t size);
    std::size_t tls_recv_some(char* data, std::size_t max);

    Handle handle_;
    std::atomic<bool> closed_{false};
    std::atomic<double> timeout_s_{0.0};
    std::mutex close_mutex_;
    FrameDecoder rx_;
    std::shared_ptr<TlsState> tls_;  // set once, by start_tls, before any other use
};

// An IPv4 listening socket with the address-reuse option.
class Listener {
public:
    // Binds (`host`, `port`) and listens with the platform's default backlog. Throws OSError,
    // also for a port outside 0-65535 (0: the system's choice).
    static std::unique_ptr<Listener> listen(const std::string& host, int port);

    explicit Listener(Socket::Handle handle);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits up to `timeout_s` for a connection; nullptr on time-out. Throws OSError, and
    // ConnectionError ("socket closed") once closed.
    std::shared_ptr<Socket> accept(double timeout_s);

    // The bound port (the system's choice when 0 was asked for).
    int local_port() const;

    // Idempotent and thread-safe; an accept in progress returns within its time-out.
    void close() noexcept;

private:
    Socket::Handle handle_;
    std::atomic<bool> closed_{false};
    std::mutex close_mutex_;
};

}  // namespace kestrune
