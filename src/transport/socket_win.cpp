// Winsock sockets behind Socket and Listener. Every socket is non-blocking; waits happen in
// select() in slices of at most WAIT_SLICE_MS, so that close() from another thread (which sets
// the closed flag and shuts the connection down under the lock) ends a wait in progress within
// one slice even where shutting down does not wake it.
#include "transport/socket.h"

#include "core/errors.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace kestrune {

namespace {

// A close() from another thread goes unseen for at most this long. For example, a 10 s wait is
// spent as 200 select() calls of 50 ms each, and the closed flag is checked before each one.
constexpr int WAIT_SLICE_MS = 50;
using Clock = std::chrono::steady_clock;

// Winsock is started once per process and left running until it exits.
void winsock() {
    static std::once_flag once;
    // If WSAStartup fails, the lambda throws and std::call_once leaves the flag unset, so the next
    // call tries to start Winsock again.
    std::call_once(once, [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw OSError("winsock could not be started");
    });
}

// Handles are stored as Socket::Handle and cast back to SOCKET at every Winsock call.
SOCKET sock_of(Socket::Handle h) { return static_cast<SOCKET>(h); }

std::string error_text(int err) {
    wchar_t* buf = nullptr;
    // The message is asked for in English and in UTF-16. The system allocates the buffer, so it is
    // released with LocalFree below.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
        nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        // The first call only measures the UTF-8 length. The second call converts into the string
        // sized for it. n excludes the terminator, so no NUL ends up in the text.
        const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    }
    if (buf != nullptr) LocalFree(buf);
    // System messages end with a period and a line break. A text ending in ".\r\n" loses all three
    // characters, so it can be wrapped in other messages.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // This fallback is used when the code has no system message or conversion fails.
    if (text.empty()) text = "socket error";
    return "[WinError " + std::to_string(err) + "] " + text;
}

[[noreturn]] void throw_error(int err) {
    // A timeout is raised as TimeoutError so that readers can catch it apart from other failures.
    // The client's read loop does this to keep waiting for a frame.
    if (err == WSAETIMEDOUT) throw TimeoutError("timed out");
    throw OSError(error_text(err));
}

void set_nonblocking(SOCKET s, bool on) {
    // The result of ioctlsocket is not checked.
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &mode);
}

Clock::time_point deadline_after(double timeout_s) {
    // Zero, negative and NaN time-outs all fail the test, so each of them means no deadline. A
    // time-out of 2.5 gives now plus 2.5 s.
    if (!(timeout_s > 0)) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
}

enum class Ready { yes, timed_out, failed };

// One select() on `s` of at most `ms` milliseconds (the next slice or what is left before the
// deadline). `err_out` gets the socket's pending error when select reports one.
Ready wait_once(SOCKET s, bool for_write, int ms) {
    fd_set fds;
    fd_set errs;
    FD_ZERO(&fds);
    FD_ZERO(&errs);
    FD_SET(s, &fds);
    FD_SET(s, &errs);
    timeval tv{};
    // The milliseconds are split into seconds and microseconds. For example, 1050 ms gives 1 s and
    // 50000 µs.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // Winsock ignores the first argument. On Windows a failed non-blocking connect is reported in
    // the except set, which is why the socket is also watched there.
    const int rc = ::select(0, for_write ? nullptr : &fds, for_write ? &fds : nullptr, &errs, &tv);
    if (rc == 0) return Ready::timed_out;
    if (rc == SOCKET_ERROR) return Ready::failed;
    // An error flag wins over readiness, so a connect that failed is never taken as writable.
    return FD_ISSET(s, &errs) ? Ready::failed : Ready::yes;
}

// Waits for `s` to be readable (or writable) until `deadline`, a slice at a time, giving up as
// soon as `closed` is set. Returns Ready::timed_out at the deadline.
Ready wait_until(SOCKET s, bool for_write, Clock::time_point deadline, const std::atomic<bool>& closed) {
    for (;;) {
        // The flag is checked before every slice, so a close() is noticed within one slice.
        if (closed.load()) return Ready::failed;
        int ms = WAIT_SLICE_MS;
        if (deadline != Clock::time_point::max()) {
            // Rounding up keeps a remainder under 1 ms from becoming a zero wait. With 120 ms
            // left, the slices are 50, 50 and 20 ms, and then the deadline is reached.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Ready::timed_out;
            ms = static_cast<int>(std::min<long long>(left.count(), WAIT_SLICE_MS));
        }
        const Ready r = wait_once(s, for_write, ms);
        // A slice that simply ran out loops back to check the flag and the deadline again. Both
        // readiness and failure end the wait.
        if (r != Ready::timed_out) return r;
    }
}

int pending_error(SOCKET s) {
    int so_error = 0;
    // The getsockopt result is not checked, so a failed call reads as no error (0).
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    return so_error;
}

void set_nodelay(SOCKET s) {
    // This turns off Nagle's algorithm, so small frames go out without waiting to be coalesced.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// One non-blocking connect, waited for within `timeout_s`.
SOCKET connect_one(const addrinfo* ai, double timeout_s, int receive_buffer_bytes, int* err) {
    // The handle is made non-inheritable, so child processes do not keep the connection open.
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *err = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    // The receive buffer is set before connect, so it is in place when the connection is set up.
    if (receive_buffer_bytes > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer_bytes),
                     sizeof receive_buffer_bytes);
    set_nonblocking(s, true);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        const int e = ::WSAGetLastError();
        // A non-blocking connect reports WSAEWOULDBLOCK while it is still in progress. Any other
        // error ends this address at once.
        if (e != WSAEWOULDBLOCK) {
            *err = e;
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        // The socket is not held by anyone yet, so no close can reach it. The wait ends only on
        // readiness, failure or the deadline.
        const std::atomic<bool> never{false};
        const Ready r = wait_until(s, true, deadline_after(timeout_s), never);
        const int so_error = pending_error(s);
        if (r != Ready::yes || so_error != 0) {
            *err = r == Ready::timed_out ? WSAETIMEDOUT : so_error != 0 ? so_error : ::WSAGetLastError();
            ::closesocket(s);
            return INVALID_SOCKET;
        }
    }
    set_nodelay(s);
    return s;
}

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

std::string resolver_text(int gai) {
    // On Windows, getaddrinfo returns Winsock error codes, so they are formatted like any other
    // socket error.
    return error_text(gai);
}

}  // namespace

std::shared_ptr<Socket> Socket::connect(const std::string& host, int port, double timeout_s,
                                        int receive_buffer_bytes) {
    if (port < 1 || port > 65535) {
        throw OSError("invalid port " + std::to_string(port) + ": must be from 1 to 65535");
    }
    winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // With AF_UNSPEC, both IPv6 and IPv4 addresses may come back. They are tried in the order
    // returned.
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) throw OSError(resolver_text(gai));
    // err keeps the error of the last address tried. It is only left as "refused" when the
    // resolver returns no address at all.
    int err = WSAECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // Each address gets the full time-out, so a host with three addresses can take up to three
        // times timeout_s.
        const SOCKET s = connect_one(ai, timeout_s, receive_buffer_bytes, &err);
        if (s != INVALID_SOCKET) {
            ::freeaddrinfo(list);
            return std::make_shared<Socket>(static_cast<Handle>(s));
        }
    }
    ::freeaddrinfo(list);
    throw_error(err);
}

Socket::Socket(Handle handle) : handle_(handle) {
    // Accepted sockets inherit the listener's mode; make sure of it either way.
    set_nonblocking(sock_of(handle_), true);
}

// close() only shuts the connection down. The handle is released here, so it stays valid for calls
// on other threads until the last owner goes.
Socket::~Socket() { ::closesocket(sock_of(handle_)); }

// A new time-out takes effect from the next send or receive call, since each call reads it once at
// its start.
void Socket::set_timeout(double seconds) { timeout_s_.store(seconds); }

void Socket::send_all(const char* data, std::size_t size) {
    if (tls_) return tls_send_all(data, size);
    // The time-out bounds the whole call, not each send.
    const auto deadline = deadline_after(timeout_s_.load());
    std::size_t sent = 0;
    while (sent < size) {
        if (closed_.load()) throw ConnectionError("socket closed");
        // Each send is capped at 1 GiB so the length fits in an int. A 3 GiB buffer goes out in at
        // least three calls.
        const int chunk = static_cast<int>(std::min<std::size_t>(size - sent, 1 << 30));
        const int n = ::send(sock_of(handle_), data + sent, chunk, 0);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int err = ::WSAGetLastError();
        // A send broken by close() is reported as "socket closed", not as the Winsock error the
        // shutdown caused.
        if (closed_.load()) throw ConnectionError("socket closed");
        if (err != WSAEWOULDBLOCK) throw_error(err);
        const Ready r = wait_until(sock_of(handle_), true, deadline, closed_);
        if (closed_.load()) throw ConnectionError("socket closed");
        if (r == Ready::timed_out) throw TimeoutError("timed out");
        // Ready::failed: the next send tells why.
    }
}

std::size_t Socket::recv_some(char* data, std::size_t max) {
    if (tls_) return tls_recv_some(data, max);
    const auto deadline = deadline_after(timeout_s_.load());
    // Larger requests are capped at 1 GiB. The caller gets at most that many bytes per call.
    const int want = static_cast<int>(std::min<std::size_t>(max, 1 << 30));
    for (;;) {
        if (closed_.load()) return 0;
        const int n = ::recv(sock_of(handle_), data, want, 0);
        // A result of 0 means the peer ended the connection, and it is returned as is.
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = ::WSAGetLastError();
        if (closed_.load()) return 0;
        // A connection shut down on our side reads as ended, as on POSIX.
        if (err == WSAESHUTDOWN) return 0;
        if (err != WSAEWOULDBLOCK) throw_error(err);
        const Ready r = wait_until(sock_of(handle_), false, deadline, closed_);
        if (closed_.load()) return 0;
        if (r == Ready::timed_out) throw TimeoutError("timed out");
    }
}

void Socket::close() noexcept {
    // The lock serialises concurrent closes. exchange() makes every close() after the first do
    // nothing.
    std::lock_guard lock(close_mutex_);
    if (closed_.exchange(true)) return;
    ::shutdown(sock_of(handle_), SD_BOTH);
}

std::string Socket::peer_address() const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    // An empty string is returned when the socket has no peer, for example after a failed or reset
    // connection.
    if (::getpeername(sock_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return address_text(reinterpret_cast<const sockaddr*>(&ss));
}

std::unique_ptr<Listener> Listener::listen(const std::string& host, int port) {
    // Port 0 is allowed here, unlike in Socket::connect. The system then picks a port, which
    // local_port() reports.
    if (port < 0 || port > 65535) {
        throw OSError("invalid port " + std::to_string(port) + ": must be from 0 to 65535");
    }
    winsock();
    addrinfo hints{};
    // Only IPv4 is bound, which is why local_port() reads the address as a sockaddr_in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // An empty host passes nullptr, which together with AI_PASSIVE binds the wildcard address.
    const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) throw OSError(resolver_text(gai));
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        const int err = ::WSAGetLastError();
        ::freeaddrinfo(list);
        throw OSError(error_text(err));
    }
    // Windows' SO_REUSEADDR would let another socket take a port in use; a listener that
    // restarts on its port needs nothing, since Windows lets a port in TIME_WAIT be bound again.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    // Only the first resolved address is bound.
    if (::bind(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0) {
        const int err = ::WSAGetLastError();
        ::freeaddrinfo(list);
        ::closesocket(s);
        throw OSError(error_text(err));
    }
    ::freeaddrinfo(list);
    // The listener is non-blocking, so accept() waits in select(). After select reports readiness,
    // an accept that finds nothing returns WSAEWOULDBLOCK instead of blocking.
    set_nonblocking(s, true);
    return std::make_unique<Listener>(static_cast<Socket::Handle>(s));
}

Listener::Listener(Socket::Handle handle) : handle_(handle) {}

Listener::~Listener() { ::closesocket(sock_of(handle_)); }

std::shared_ptr<Socket> Listener::accept(double timeout_s) {
    if (closed_.load()) throw ConnectionError("socket closed");
    // A timeout_s of 0 or less waits without a deadline, until a connection arrives or close() is
    // called.
    const Ready r = wait_until(sock_of(handle_), false, deadline_after(timeout_s), closed_);
    if (closed_.load()) throw ConnectionError("socket closed");
    // nullptr means nothing arrived in time. The caller can simply call accept() again.
    if (r == Ready::timed_out) return nullptr;
    const SOCKET s = ::accept(sock_of(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int err = ::WSAGetLastError();
        if (closed_.load()) throw ConnectionError("socket closed");
        // The connection went away between select and accept: nothing to accept this time.
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return nullptr;
        throw OSError(error_text(err));
    }
    set_nodelay(s);
    return std::make_shared<Socket>(static_cast<Socket::Handle>(s));
}

int Listener::local_port() const {
    sockaddr_in in{};
    int len = sizeof in;
    // A port of 0 is returned when the address cannot be read.
    if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
    return ntohs(in.sin_port);
}

void Listener::close() noexcept {
    std::lock_guard lock(close_mutex_);
    if (closed_.exchange(true)) return;
    ::shutdown(sock_of(handle_), SD_BOTH);
}

}  // namespace kestrune
