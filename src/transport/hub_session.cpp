#include "transport/hub_session.h"

#include "core/errors.h"
#include "transport/tls.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#ifndef KESTRUNE_NO_TLS
#include <asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace kestrune {

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The task was cancelled (its partner in run() has ended).
asio::awaitable<bool> cancelled() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}
}  // namespace

#ifndef KESTRUNE_NO_TLS
// The TLS side of a session: an OpenSSL connection on the session's non-blocking socket. Every
// call returns at once, as the plain socket's reads and writes do.
struct HubSession::Tls {
    Tls(SSL_CTX* ctx, int fd, double timeout_s) : ssl(SSL_new(ctx)), handshake_timeout_s(timeout_s) {
        if (ssl == nullptr) return;
        if (!attach_tls_socket(ssl, fd)) {
            SSL_free(ssl);
            ssl = nullptr;
            return;
        }
        SSL_set_accept_state(ssl);
        // A batch is written from where the last write stopped, one record or more per call.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A read takes whatever has arrived, several records at once, rather than one record's
        // header and then its body: the reader reads until OpenSSL has nothing left either.
        SSL_set_read_ahead(ssl, 1);
        // A peer that closes without TLS's closing alert has ended its stream, as a plain peer
        // does by closing its socket.
        SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    ~Tls() { SSL_free(ssl); }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    // What a failed call left: SSL_get_error's verdict and, for a failure, its reason.
    struct Outcome {
        int rc = 0;
        int error = SSL_ERROR_NONE;
        std::string reason;
    };
    template <typename F>
    Outcome call(F&& f) {
        ERR_clear_error();
        errno = 0;
        Outcome o;
        o.rc = f();
        if (o.rc > 0) return o;
        o.error = SSL_get_error(ssl, o.rc);
        const int sys = errno;
        if (o.error == SSL_ERROR_SYSCALL) {
            o.reason = sys != 0 ? std::error_code(sys, std::system_category()).message()
                                : openssl_error_text("connection closed");
        } else if (o.error == SSL_ERROR_SSL) {
            o.reason = openssl_error_text("protocol error");
        }
        return o;
    }

    SSL* ssl;
    double handshake_timeout_s;
    bool ready = false;  // the handshake is complete
    std::string tx;      // the batch in flight in one piece: a record takes one buffer
};
#else
// A build without TLS has no server context to give a session (see tls_off.cpp).
struct HubSession::Tls {
    bool ready = false;
};
#endif

HubSession::HubSession(asio::ip::tcp::socket sock, ConnId id, std::string addr, int out_queue_max,
                       HubSessionOwner& owner, ReadBuffer& read_buffer)
    : socket_(std::move(sock)),
      wake_(socket_.get_executor()),
      id_(id),
      addr_(std::move(addr)),
      owner_(owner),
      rx_buf_(read_buffer),
      out_(out_queue_max) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

HubSession::HubSession(asio::ip::tcp::socket sock, ConnId id, std::string addr, int out_queue_max,
                       HubSessionOwner& owner, ReadBuffer& read_buffer, asio::ssl::context& tls,
                       double handshake_timeout_s)
    : HubSession(std::move(sock), id, std::move(addr), out_queue_max, owner, read_buffer) {
#ifndef KESTRUNE_NO_TLS
    tls_ = std::make_unique<Tls>(tls.native_handle(), static_cast<int>(socket_.native_handle()),
                                 handshake_timeout_s);
#else
    (void)tls;
    (void)handshake_timeout_s;
    throw ValueError(tls_unavailable_text());
#endif
}

HubSession::~HubSession() = default;

asio::awaitable<void> HubSession::run() {
    // Each task holds the session while it runs.
    auto self = shared_from_this();
    if (tls_) {
        if (!co_await handshake()) co_return;
        // What was queued during the handshake goes now.
        flush();
        if (!open_) co_return;
    }
    co_await (reader() || writer());
}

asio::awaitable<bool> HubSession::handshake() {
#ifdef KESTRUNE_NO_TLS
    co_return false;
#else
    if (tls_->ssl == nullptr) {
        owner_.session_error(*this, "tls handshake failed: " + openssl_error_text("no TLS connection"));
        co_return false;
    }
    asio::steady_timer limit(socket_.get_executor());
    limit.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(tls_->handshake_timeout_s)));
    for (;;) {
        const Tls::Outcome o = tls_->call([&] { return SSL_do_handshake(tls_->ssl); });
        if (o.rc == 1) break;
        asio::ip::tcp::socket::wait_type wait = asio::ip::tcp::socket::wait_read;
        if (o.error == SSL_ERROR_WANT_WRITE) {
            wait = asio::ip::tcp::socket::wait_write;
        } else if (o.error != SSL_ERROR_WANT_READ) {
            owner_.session_error(*this, "tls handshake failed: " + o.reason);
            co_return false;
        }
        auto result = co_await (socket_.async_wait(wait, as_tuple_awaitable) ||
                                limit.async_wait(as_tuple_awaitable));
        if (!open_ || co_await cancelled()) co_return false;
        if (result.index() == 1) {
            owner_.session_error(*this, "tls handshake timed out");
            co_return false;
        }
        const auto [ec] = std::get<0>(result);
        if (ec) {
            owner_.session_error(*this, "tls handshake failed: " + ec.message());
            co_return false;
        }
    }
    tls_->ready = true;
    co_return true;
#endif
}

void HubSession::close_when_written(std::string reason) {
    if (!open_ || closing_) return;
    closing_ = true;
    close_reason_ = std::move(reason);
    flush();
    close_if_written();
}

void HubSession::close_if_written() {
    if (closing_ && open_ && out_.size() == 0 && inflight_.empty()) close();
}

bool HubSession::deliver(const OutFramePtr& frame) {
    if (!open_) return true;
    if (!out_.push(frame)) {
        flush();
        if (!open_) return true;
        if (!out_.push(frame)) return false;
    }
    if (writing_) return true;  // the writer takes the frame as soon as the socket has room
    if (out_.size() >= WRITE_BATCH) {
        // A full batch goes now: a long run of handling must not hold it back.
        flush();
        return true;
    }
    if (!dirty_) {
        dirty_ = true;
        owner_.session_dirty(shared_from_this());
    }
    return true;
}

void HubSession::flush() {
    dirty_ = false;
    if (tls_ && !tls_->ready) return;  // written once the handshake is complete
    if (open_ && write_some_now() && open_) owner_.session_wrote(*this);
    close_if_written();
}

void HubSession::close() {
    if (!open_) return;
    open_ = false;
    out_.clear();
    inflight_.clear();
    asio::error_code ignored;
    socket_.close(ignored);
    wake_.cancel();
}

std::size_t HubSession::pending_buffers() {
    write_bufs_.clear();
    std::size_t skip = inflight_done_;
    std::size_t total = 0;
    for (const auto& f : inflight_) {
        const std::size_t size = f->bytes.size();
        if (skip >= size) {
            skip -= size;
            continue;
        }
        write_bufs_.emplace_back(f->bytes.data() + skip, size - skip);
        total += size - skip;
        skip = 0;
    }
    return total;
}

bool HubSession::write_some_now() {
    bool wrote = false;
    for (;;) {
        if (inflight_.empty()) {
            inflight_ = out_.take(WRITE_BATCH);
            inflight_done_ = 0;
        }
        if (inflight_.empty()) return wrote;
        if (!inflight_.front()->error.empty()) {
            owner_.session_failed(*this, "send_fail:" + inflight_.front()->error);
            return wrote;
        }
        asio::error_code ec;
        std::size_t total = 0;
        std::size_t n = 0;
        if (tls_) {
            total = tls_send(n, ec);
        } else {
            total = pending_buffers();
            n = socket_.write_some(write_bufs_, ec);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            owner_.session_failed(*this, "send_fail:" + (tls_ ? tls_error_ : ec.message()));
            return wrote;
        }
        inflight_done_ += n;
        if (inflight_done_ < total) {
            if (!writing_) {
                writing_ = true;
                wake_.cancel();
            }
            return wrote;
        }
        out_.done();
        inflight_.clear();
        inflight_done_ = 0;
        writing_ = false;
        wrote = true;
    }
}

#ifdef KESTRUNE_NO_TLS
// Never called: a session of a build without TLS has no TLS side.
std::size_t HubSession::tls_send(std::size_t& n, asio::error_code& ec) {
    n = 0;
    ec = asio::error::operation_not_supported;
    return 0;
}

std::size_t HubSession::tls_receive(asio::ip::tcp::socket::wait_type&, asio::error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
}
#else
std::size_t HubSession::tls_send(std::size_t& n, asio::error_code& ec) {
    // A batch is written as one piece: a TLS write takes one buffer, and a record per frame
    // would cost a record and a system call each.
    if (inflight_done_ == 0) {
        tls_->tx.clear();
        for (const auto& f : inflight_) tls_->tx += f->bytes;
    }
    const std::size_t total = tls_->tx.size();
    n = 0;
    while (inflight_done_ + n < total) {
        const std::size_t left = total - inflight_done_ - n;
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
        const char* from = tls_->tx.data() + inflight_done_ + n;
        const Tls::Outcome o = tls_->call([&] { return SSL_write(tls_->ssl, from, chunk); });
        if (o.rc > 0) {
            n += static_cast<std::size_t>(o.rc);
            continue;
        }
        // The same bytes are offered again once the socket has room (the writer waits for it).
        // A write that waits for the peer's bytes (a key update) is retried the same way.
        if (o.error == SSL_ERROR_WANT_WRITE || o.error == SSL_ERROR_WANT_READ) {
            ec = asio::error::would_block;
        } else {
            ec = asio::error_code(EIO, asio::error::get_system_category());
            tls_error_ = o.reason.empty() ? std::string("write failed") : o.reason;
        }
        break;
    }
    return total;
}
#endif

asio::awaitable<void> HubSession::writer() {
    for (;;) {
        if (!open_) co_return;
        if (!writing_) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(as_tuple_awaitable);
            if (co_await cancelled()) co_return;
            continue;
        }
        auto [ec] =
            co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, as_tuple_awaitable);
        if (!open_ || co_await cancelled()) co_return;
        if (ec) {
            owner_.session_failed(*this, "send_fail:" + ec.message());
            co_return;
        }
        flush();
    }
}

asio::awaitable<void> HubSession::reader() {
    // Reads until the first failure. The stream's end (also in the middle of a frame) ends the
    // reader silently; any other failure is reported to the owner.
    //
    // Reads follow each other while bytes are waiting, and what they queued for the connections
    // is written when none are left (or a buffer's worth has been read): under load, each write
    // to a target then carries every message that arrived meanwhile, as one system call.
    std::size_t read_since_wait = 0;
    bool in_read = false;
    const auto end_read = [&] {
        if (!in_read) return;
        in_read = false;
        owner_.session_read_end();
    };
    try {
        for (;;) {
            if (!open_) break;
            asio::error_code ec;
            std::size_t n = 0;
            auto wait = asio::ip::tcp::socket::wait_read;
            if (tls_) {
                n = tls_receive(wait, ec);
            } else {
                n = socket_.read_some(asio::buffer(rx_buf_), ec);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // Everything readable has been read, so the next arrival wakes the wait.
                end_read();
                read_since_wait = 0;
                co_await socket_.async_wait(wait, as_tuple_awaitable);
                if (co_await cancelled()) co_return;
                continue;
            }
            if (ec == asio::error::eof) break;
            if (ec) {
                if (!open_) break;  // closed under it for another reason
                throw OSError(ec.message());
            }
            owner_.session_bytes(*this, n);
            if (!open_) break;
            // Closing after a last reply: what the peer sends meanwhile is not handled.
            if (closing_) continue;
            std::string_view bytes(rx_buf_.data(), n);
            if (!in_read) {
                in_read = true;
                owner_.session_read_begin();
            }
            while (!bytes.empty()) {
                bytes.remove_prefix(rx_.feed(bytes));
                if (!rx_.ready()) continue;
                owner_.session_message(*this, rx_.take_payload());
                // Frames behind one whose handling closed the connection are discarded.
                if (!open_ || closing_) break;
            }
            if (!open_) break;
            // A buffer's worth read: let the other connections have their turn before reading on.
            read_since_wait += n;
            if (read_since_wait >= rx_buf_.size()) {
                end_read();
                read_since_wait = 0;
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            }
        }
        end_read();
    } catch (const std::exception& e) {
        end_read();
        if (open_) owner_.session_error(*this, e.what());
    }
}

#ifndef KESTRUNE_NO_TLS
std::size_t HubSession::tls_receive(asio::ip::tcp::socket::wait_type& wait, asio::error_code& ec) {
    // Everything that has arrived, up to a buffer's worth, is handled in one go, as a plain read
    // takes it: one record at a time would flush every target's queue once per record.
    std::size_t got = 0;
    while (got < rx_buf_.size()) {
        const int want = static_cast<int>(rx_buf_.size() - got);
        const Tls::Outcome o =
            tls_->call([&] { return SSL_read(tls_->ssl, rx_buf_.data() + got, want); });
        if (o.rc > 0) {
            got += static_cast<std::size_t>(o.rc);
            continue;
        }
        // What was read goes first; the next call meets the same condition again.
        if (got > 0) return got;
        switch (o.error) {
            case SSL_ERROR_WANT_READ:
                ec = asio::error::would_block;
                break;
            case SSL_ERROR_WANT_WRITE:
                // A read that must first write (a handshake message): wait until it can.
                wait = asio::ip::tcp::socket::wait_write;
                ec = asio::error::would_block;
                break;
            case SSL_ERROR_ZERO_RETURN:
                ec = asio::error::eof;
                break;
            default:
                throw OSError("tls: " + (o.reason.empty() ? std::string("read failed") : o.reason));
        }
        return 0;
    }
    return got;
}
#endif

}  // namespace kestrune
