// POSIX sockets behind Socket and Listener.
#include "transport/socket.h"

#include "core/errors.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrune {

namespace {

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error instead of a SIGPIPE that
// would end the process; where the flag does not exist, set_nosigpipe sets the socket option
// instead.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

std::string errno_text(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

// The would-block codes arrive here when SO_RCVTIMEO expires on a blocking recv, and ETIMEDOUT is
// what connect_one reports when its poll times out. All three become TimeoutError, so callers see
// one kind for every expired wait.
[[noreturn]] void throw_errno(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) throw TimeoutError("timed out");
    throw OSError(errno_text(err));
}

int fd_of(Socket::Handle h) { return static_cast<int>(h); }

// Rounds up so that a short positive time-out never becomes 0, which would make poll return at
// once: 0.0004 s gives 1 ms. Zero, negative or NaN give -1, poll's "no limit", and anything above
// INT_MAX ms is clamped to it.
int timeout_ms(double seconds) {
    if (!(seconds > 0)) return -1;
    const double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

void set_nosigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// One non-blocking connect, waited for with poll; the socket is blocking again on success.
int connect_one(const addrinfo* ai, double timeout_s, int receive_buffer_bytes, int* err) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // Set before connect because the receive window and its scale are agreed in the handshake;
    // changing the buffer later would not shrink what was already offered.
    if (receive_buffer_bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    // Non-blocking only for the connect, so that poll can bound the wait by timeout_s instead of
    // the system's own connect time-out.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    // EINPROGRESS: the handshake goes on in the background, and writability marks its end, whether
    // it succeeded or failed.
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        do {
            // After EINTR the poll starts again with the full time-out, so a signal can stretch
            // the total wait.
            rc = ::poll(&p, 1, timeout_ms(timeout_s));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            *err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        // SO_ERROR holds the outcome of the background connect: 0 on success, otherwise the errno
        // it failed with, such as ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (rc < 0 || so_error != 0) {
            *err = rc < 0 ? errno : so_error;
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // TCP_NODELAY sends small frames at once instead of holding them back to coalesce them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nosigpipe(fd);
    return fd;
}

// Gives "ip:port" with no brackets for IPv6, so the loopback address at port 5005 reads
// "::1:5005". Other families give empty text, which peer_address passes on.
std::string address_text(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    } else {
        return {};
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<Socket> Socket::connect(const std::string& host, int port, double timeout_s,
                                        int receive_buffer_bytes) {
    // The resolver takes the port modulo 65536: 70000 would dial 4464.
    if (port < 1 || port > 65535) {
        throw OSError("invalid port " + std::to_string(port) + ": must be from 1 to 65535");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        // getaddrinfo reports its own codes, not errno values, so gai_strerror supplies their
        // text.
        throw OSError("[Errno " + std::to_string(gai) + "] " + ::gai_strerror(gai));
    }
    // Each failed attempt overwrites err, so the exception reports the last address's failure; a
    // time-out there becomes TimeoutError through throw_errno.
    int err = ECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        const int fd = connect_one(ai, timeout_s, receive_buffer_bytes, &err);
        if (fd >= 0) {
            ::freeaddrinfo(list);
            return std::make_shared<Socket>(fd);
        }
    }
    ::freeaddrinfo(list);
    throw_errno(err);
}

Socket::Socket(Handle handle) : handle_(handle) {}

// The descriptor is closed only here; close() merely shuts the connection down, so another thread
// never reaches a reused descriptor.
Socket::~Socket() { ::close(fd_of(handle_)); }

// Stores the time-out for send_all's own deadline and sets the kernel's per-call limit for recv.
// For 2.5 s, tv_sec is 2 and tv_usec is 500000.
void Socket::set_timeout(double seconds) {
    timeout_s_.store(seconds);
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
        // A zeroed timeval means "no limit" to the kernel, so a tiny positive time-out such as
        // 1e-7 s is raised to 1 µs.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// MSG_DONTWAIT makes each send return at once, and only poll waits, against one deadline for the
// whole call. With a 10 s time-out and a peer taking a few bytes at a time, the call throws once
// 10 s have passed in total, even though every send made progress.
void Socket::send_all(const char* data, std::size_t size) {
    if (tls_) return tls_send_all(data, size);
    // The time-out bounds the whole call, not each send: a peer that takes a few bytes now and
    // then must not hold a writer for longer than the time-out.
    const double timeout_s = timeout_s_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::size_t sent = 0;
    while (sent < size) {
        if (closed_.load()) throw ConnectionError("socket closed");
        const ssize_t n = ::send(fd_of(handle_), data + sent, size - sent, SEND_FLAGS | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        // Checked again after a failure, because close() shutting the socket down makes send fail,
        // and that failure is reported as "socket closed" rather than as an OS error.
        if (closed_.load()) throw ConnectionError("socket closed");
        if (err != EAGAIN && err != EWOULDBLOCK) throw_errno(err);
        int wait_ms = -1;
        if (timeout_s > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw TimeoutError("timed out");
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 2147483647));
        }
        pollfd p{fd_of(handle_), POLLOUT, 0};
        // A poll error such as EINTR, or an error event, leads back to send, which then reports
        // the real error or retries.
        if (::poll(&p, 1, wait_ms) == 0) throw TimeoutError("timed out");
    }
}

// The recv blocks, limited by SO_RCVTIMEO, and on expiry its EAGAIN becomes TimeoutError through
// throw_errno.
std::size_t Socket::recv_some(char* data, std::size_t max) {
    if (tls_) return tls_recv_some(data, max);
    for (;;) {
        if (closed_.load()) return 0;
        const ssize_t n = ::recv(fd_of(handle_), data, max, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        const int err = errno;
        // After close() the shutdown makes recv return or fail, and either way the reader sees 0,
        // an ordinary end.
        if (closed_.load()) return 0;
        throw_errno(err);
    }
}

// The mutex and the exchange let only the first call shut down. Later or concurrent calls return
// at once.
void Socket::close() noexcept {
    std::lock_guard lock(close_mutex_);
    if (closed_.exchange(true)) return;
    ::shutdown(fd_of(handle_), SHUT_RDWR);
}

std::string Socket::peer_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss));
}

// IPv4 only. An empty host passes nullptr with AI_PASSIVE, which binds every interface, and only
// the first resolved address is bound.
std::unique_ptr<Listener> Listener::listen(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
        throw OSError("invalid port " + std::to_string(port) + ": must be from 0 to 65535");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) throw OSError("[Errno " + std::to_string(gai) + "] " + ::gai_strerror(gai));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        ::freeaddrinfo(list);
        throw OSError(errno_text(err));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::freeaddrinfo(list);
        ::close(fd);
        throw OSError(errno_text(err));
    }
    ::freeaddrinfo(list);
    return std::make_unique<Listener>(fd);
}

Listener::Listener(Socket::Handle handle) : handle_(handle) {}

Listener::~Listener() { ::close(fd_of(handle_)); }

std::shared_ptr<Socket> Listener::accept(double timeout_s) {
    if (closed_.load()) throw ConnectionError("socket closed");
    pollfd p{fd_of(handle_), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms(timeout_s));
    } while (rc < 0 && errno == EINTR);
    // Checked after the wait so that a close() during it is reported as closed, not as a time-out
    // or an error.
    if (closed_.load()) throw ConnectionError("socket closed");
    if (rc < 0) throw OSError(errno_text(errno));
    if (rc == 0) return nullptr;
    // The peer's address is not taken here; peer_address asks the socket for it later.
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (closed_.load()) throw ConnectionError("socket closed");
        // The connection went away between poll and accept: nothing to accept this time.
        if (err == EAGAIN || err == ECONNABORTED || err == EINTR) return nullptr;
        throw OSError(errno_text(err));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nosigpipe(fd);
    return std::make_shared<Socket>(fd);
}

int Listener::local_port() const {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    // Reads the port back after binding, which matters when 0 let the system choose. It gives 0
    // when getsockname fails.
    if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
    return ntohs(in.sin_port);
}

void Listener::close() noexcept {
    std::lock_guard lock(close_mutex_);
    if (closed_.exchange(true)) return;
    ::shutdown(fd_of(handle_), SHUT_RDWR);
}

}  // namespace kestrune
