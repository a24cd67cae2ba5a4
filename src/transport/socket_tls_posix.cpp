// The TLS client side of Socket over OpenSSL: an SSL object on the socket's descriptor, which is
// non-blocking from the handshake on. Every OpenSSL call is made under one mutex and returns at
// once; the waiting (poll) happens outside it, so a reader waiting for data never holds up a
// writer. Time-outs are those of the plain socket: the whole call, not each step.
#include "core/errors.h"
#include "transport/socket.h"
#include "transport/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

namespace kestrune {

// Owns the OpenSSL objects of one connection. The destructor frees the SSL, and with it the BIO
// attached to it, before the context it was made from.
struct Socket::TlsState {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::mutex mutex;  // every call into `ssl`
    ~TlsState() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

bool is_ip_address(const std::string& host) {
    // Sized for in6_addr, the larger of the two address forms, so one buffer serves both tests.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Clock::time_point deadline_after(double timeout_s) {
    // No positive time-out gives time_point::max, which wait_for reads as "wait without limit".
    if (!(timeout_s > 0)) return Clock::time_point::max();
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
}

// Waits for `events` on `fd` until `deadline`; throws TimeoutError when it passes first.
void wait_for(int fd, short events, Clock::time_point deadline) {
    // After EINTR the loop computes the time left again from the fixed deadline, so signals never
    // extend the wait.
    for (;;) {
        int wait_ms = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounds up, so 0.3 ms left waits 1 ms instead of 0, which would return at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) throw TimeoutError("timed out");
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 2147483647));
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, wait_ms);
        // Any event, error and hang-up included, ends the wait; the next OpenSSL call then reports
        // what happened.
        if (rc > 0) return;
        if (rc == 0) throw TimeoutError("timed out");
        if (errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
    }
}

// One call into OpenSSL under the lock: its result and SSL_get_error's verdict, with the
// error queue read under the same lock.
struct TlsCall {
    int rc = 0;
    int error = SSL_ERROR_NONE;
    // errno is captured right after the call, before anything else can change it; SYSCALL errors
    // need it.
    int sys_errno = 0;
    std::string reason;
};

// Clears the error queue and errno first, so that SSL_get_error and the reason describe this call
// only. The lock keeps the reader and the writer from entering the same SSL object at once.
template <typename F>
TlsCall tls_call(std::mutex& m, SSL* ssl, F&& f) {
    std::lock_guard lock(m);
    ERR_clear_error();
    errno = 0;
    TlsCall c;
    c.rc = f();
    if (c.rc <= 0) {
        c.error = SSL_get_error(ssl, c.rc);
        c.sys_errno = errno;
        if (c.error == SSL_ERROR_SSL || c.error == SSL_ERROR_SYSCALL)
            c.reason = openssl_error_text("");
    }
    return c;
}

// The socket I/O under attach_tls_socket: the descriptor is the BIO's data.
int bio_fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// These errors mean "try again". The BIO retry flags make OpenSSL report WANT_READ or WANT_WRITE
// instead of a failure, and its caller then waits in wait_for.
bool retry_later(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// MSG_NOSIGNAL makes a write to a gone peer fail with EPIPE instead of raising SIGPIPE.
int bio_write(BIO* b, const char* data, int size) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(bio_fd(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && retry_later(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int size) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(bio_fd(b), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && retry_later(errno)) BIO_set_retry_read(b);
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // the peer's end: OpenSSL asks BIO_eof
    return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* text) { return bio_write(b, text, static_cast<int>(std::strlen(text))); }

// Only flush and end-of-input are answered; every other control returns 0, which OpenSSL reads as
// unsupported.
long bio_ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // records go out as they are written
        case BIO_CTRL_EOF:
            return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

// Only marks the BIO as ready. The descriptor is stored separately, through BIO_set_data.
int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// Built once, by a thread-safe static initialiser, and kept for the whole run. When BIO_meth_new
// fails, the method is nullptr and attach_tls_socket returns false.
const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                     "kestrune socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

}  // namespace

// The BIO keeps only the descriptor's number, and no destroy callback is set, so freeing the SSL
// leaves the descriptor open for Socket's destructor to close.
bool attach_tls_socket(ssl_st* ssl, int fd) {
    const BIO_METHOD* method = socket_bio_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // one BIO both ways: `ssl` owns it
    return true;
}

void Socket::start_tls(const TlsClientConfig& cfg, const std::string& host, double timeout_s) {
    // One deadline covers the whole handshake, however many read and write waits it takes.
    const auto deadline = deadline_after(timeout_s);
    const int fd = static_cast<int>(handle_);
    auto state = std::make_shared<TlsState>();
    state->ctx = SSL_CTX_new(TLS_client_method());
    if (state->ctx == nullptr)
        throw OSError("tls handshake failed: " + openssl_error_text("no TLS context"));
    SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION);
    // A hub that closes without a closing alert has closed: the frame reader tells a cut frame.
    SSL_CTX_set_options(
        state->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(state->ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read takes whatever has arrived (several records at once); recv_some returns what
    // OpenSSL holds before it waits again.
    SSL_CTX_set_read_ahead(state->ctx, 1);
    // With SSL_VERIFY_PEER, the handshake fails unless the hub's chain verifies against the CAs
    // loaded below.
    SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = cfg.ca_file.empty() ? SSL_CTX_set_default_verify_paths(state->ctx)
                                           : SSL_CTX_load_verify_locations(
                                                 state->ctx, cfg.ca_file.c_str(), nullptr);
    if (loaded != 1) {
        throw OSError("tls handshake failed: CA file " + cfg.ca_file + ": " +
                      openssl_error_text("cannot be read"));
    }
    state->ssl = SSL_new(state->ctx);
    if (state->ssl == nullptr || !attach_tls_socket(state->ssl, fd))
        throw OSError("tls handshake failed: " + openssl_error_text("no TLS connection"));
    const std::string name = cfg.server_name.empty() ? host : cfg.server_name;
    // An IP literal is matched against the certificate's IP addresses and sent without SNI, which
    // carries host names only. A name is used both for SNI and for the host name check.
    if (is_ip_address(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(state->ssl, name.c_str());
        SSL_set1_host(state->ssl, name.c_str());
    }

    // From here on the descriptor is non-blocking for good, so OpenSSL calls return WANT_READ or
    // WANT_WRITE instead of blocking. The waiting happens in wait_for, outside the lock.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        // A close() from another thread stops the handshake at its next step.
        if (closed_.load()) throw ConnectionError("socket closed");
        const TlsCall c =
            tls_call(state->mutex, state->ssl, [&] { return SSL_connect(state->ssl); });
        if (c.rc == 1) break;
        if (c.error == SSL_ERROR_WANT_READ) {
            wait_for(fd, POLLIN, deadline);
            continue;
        }
        if (c.error == SSL_ERROR_WANT_WRITE) {
            wait_for(fd, POLLOUT, deadline);
            continue;
        }
        std::string reason;
        // The verify result is read first, so a rejected certificate is reported by its own
        // reason, for example "certificate verify failed: unable to get local issuer certificate",
        // rather than by a generic error.
        const long verify = SSL_get_verify_result(state->ssl);
        if (verify != X509_V_OK) {
            reason =
                std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        } else if (!c.reason.empty()) {
            reason = c.reason;
        } else if (c.sys_errno != 0) {
            reason = std::strerror(c.sys_errno);
        } else {
            // No OpenSSL reason and no errno: the hub ended the connection during the handshake.
            reason = "connection closed by the hub";
        }
        throw OSError("tls handshake failed: " + reason);
    }
    // tls_ is set only after a finished handshake, so send_all and recv_some switch to TLS only
    // then; a failed start leaves them on the plain path.
    tls_ = std::move(state);
}

void Socket::tls_send_all(const char* data, std::size_t size) {
    const auto deadline = deadline_after(timeout_s_.load());
    const int fd = static_cast<int>(handle_);
    std::size_t sent = 0;
    while (sent < size) {
        if (closed_.load()) throw ConnectionError("socket closed");
        // SSL_write takes an int length, so each call writes at most 2^30 bytes. Partial writes
        // are enabled, so a call may take fewer, and the loop moves on by what it did take.
        const int chunk = static_cast<int>(std::min<std::size_t>(size - sent, 1 << 30));
        const TlsCall c = tls_call(tls_->mutex, tls_->ssl,
                                   [&] { return SSL_write(tls_->ssl, data + sent, chunk); });
        if (c.rc > 0) {
            sent += static_cast<std::size_t>(c.rc);
            continue;
        }
        if (closed_.load()) throw ConnectionError("socket closed");
        if (c.error == SSL_ERROR_WANT_WRITE) {
            wait_for(fd, POLLOUT, deadline);
        } else if (c.error == SSL_ERROR_WANT_READ) {
            wait_for(fd, POLLIN, deadline);
        } else if (c.error == SSL_ERROR_SYSCALL && c.sys_errno != 0) {
            throw OSError("[Errno " + std::to_string(c.sys_errno) + "] " +
                          std::strerror(c.sys_errno));
        } else {
            throw OSError("tls: " + (c.reason.empty() ? std::string("write failed") : c.reason));
        }
    }
}

// With read-ahead, OpenSSL may already hold records it read off the socket. SSL_read is therefore
// tried before any poll, since polling first could wait for bytes that have already arrived.
std::size_t Socket::tls_recv_some(char* data, std::size_t max) {
    const auto deadline = deadline_after(timeout_s_.load());
    const int fd = static_cast<int>(handle_);
    const int want = static_cast<int>(std::min<std::size_t>(max, 1 << 30));
    for (;;) {
        if (closed_.load()) return 0;
        const TlsCall c =
            tls_call(tls_->mutex, tls_->ssl, [&] { return SSL_read(tls_->ssl, data, want); });
        if (c.rc > 0) return static_cast<std::size_t>(c.rc);
        if (closed_.load()) return 0;
        switch (c.error) {
            // The hub's closing alert is an ordinary end and gives 0, like a plain socket's end.
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
                wait_for(fd, POLLIN, deadline);
                break;
            case SSL_ERROR_WANT_WRITE:
                wait_for(fd, POLLOUT, deadline);
                break;
            case SSL_ERROR_SYSCALL:
                // A SYSCALL error with no errno set is an end without an OS error, so it is
                // reported as the peer's end.
                if (c.sys_errno == 0) return 0;
                throw OSError("[Errno " + std::to_string(c.sys_errno) + "] " +
                              std::strerror(c.sys_errno));
            default:
                throw OSError("tls: " + (c.reason.empty() ? std::string("read failed") : c.reason));
        }
    }
}

}  // namespace kestrune
