#include "transport/hub_session.h"

#include "core/errors.h"

#include <asio/experimental/as_tuple.hpp>
#ifndef KESTRUNE_NO_TLS
#include <asio/ssl.hpp>
#endif
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string_view>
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
struct HubSession::Tls {
    Tls(asio::ip::tcp::socket& sock, asio::ssl::context& ctx, double timeout_s)
        : stream(sock, ctx), handshake_timeout_s(timeout_s) {}
    asio::ssl::stream<asio::ip::tcp::socket&> stream;
    // Reads of TLS sessions are asynchronous and may overlap, so each has a buffer of its own
    // (one TLS record at most).
    std::vector<char> rx = std::vector<char>(16 * 1024);
    std::string tx;  // the batch being written, in one piece
    double handshake_timeout_s;
};
#else
// A build without TLS has no server context to give a session (see tls_off.cpp).
struct HubSession::Tls {};
#endif

HubSession::HubSession(asio::ip::tcp::socket sock, std::string key, int out_queue_max,
                       HubSessionOwner& owner, ReadBuffer& read_buffer)
    : socket_(std::move(sock)),
      wake_(socket_.get_executor()),
      key_(std::move(key)),
      owner_(owner),
      rx_buf_(read_buffer),
      out_(out_queue_max) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

HubSession::HubSession(asio::ip::tcp::socket sock, std::string key, int out_queue_max,
                       HubSessionOwner& owner, ReadBuffer& read_buffer, asio::ssl::context& tls,
                       double handshake_timeout_s)
    : HubSession(std::move(sock), std::move(key), out_queue_max, owner, read_buffer) {
#ifndef KESTRUNE_NO_TLS
    tls_ = std::make_unique<Tls>(socket_, tls, handshake_timeout_s);
#else
    (void)tls;
    (void)handshake_timeout_s;
    throw ValueError("TLS is not available in this build");
#endif
}

HubSession::~HubSession() = default;

asio::awaitable<void> HubSession::run() {
    // Each task holds the session while it runs.
    auto self = shared_from_this();
    if (tls_) {
        if (!co_await handshake()) co_return;
        co_await (reader() || tls_writer());
        co_return;
    }
    co_await (reader() || writer());
}

asio::awaitable<bool> HubSession::handshake() {
#ifdef KESTRUNE_NO_TLS
    co_return false;
#else
    asio::steady_timer limit(socket_.get_executor());
    limit.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(tls_->handshake_timeout_s)));
    auto result = co_await (tls_->stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable) ||
                            limit.async_wait(as_tuple_awaitable));
    if (!open_) co_return false;
    if (result.index() == 1) {
        owner_.session_error(*this, "tls handshake timed out");
        co_return false;
    }
    const auto [ec] = std::get<0>(result);
    if (ec) {
        owner_.session_error(*this, "tls handshake failed: " + ec.message());
        co_return false;
    }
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
    if (tls_) {
        // Only the writer writes to a TLS stream.
        if (open_ && out_.has_waiting()) wake_.cancel();
        return;
    }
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
        const std::size_t total = pending_buffers();
        asio::error_code ec;
        const std::size_t n = socket_.write_some(write_bufs_, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            owner_.session_failed(*this, "send_fail:" + ec.message());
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

asio::awaitable<void> HubSession::tls_writer() {
#ifndef KESTRUNE_NO_TLS
    for (;;) {
        if (!open_) co_return;
        if (!out_.has_waiting()) {
            close_if_written();
            if (!open_) co_return;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(as_tuple_awaitable);
            if (co_await cancelled()) co_return;
            continue;
        }
        inflight_ = out_.take(WRITE_BATCH);
        inflight_done_ = 0;
        if (!inflight_.front()->error.empty()) {
            owner_.session_failed(*this, "send_fail:" + inflight_.front()->error);
            co_return;
        }
        // One contiguous buffer: a TLS stream writes only the first buffer of a sequence per
        // step, so a gathered batch would cost one record and one system call per frame.
        tls_->tx.clear();
        for (const auto& f : inflight_) tls_->tx += f->bytes;
        auto [ec, n] = co_await asio::async_write(tls_->stream, asio::buffer(tls_->tx), as_tuple_awaitable);
        if (!open_ || co_await cancelled()) co_return;
        if (ec) {
            owner_.session_failed(*this, "send_fail:" + ec.message());
            co_return;
        }
        out_.done();
        inflight_.clear();
        owner_.session_wrote(*this);
    }
#else
    co_return;
#endif
}

asio::awaitable<void> HubSession::reader() {
    // Reads until the first failure. The stream's end (also in the middle of a frame) ends the
    // reader silently; any other failure is reported to the owner.
    try {
        for (;;) {
            if (!open_) co_return;
            asio::error_code ec;
            std::size_t n = 0;
            const char* data = rx_buf_.data();
#ifndef KESTRUNE_NO_TLS
            if (tls_) {
                auto [rec, got] = co_await tls_->stream.async_read_some(asio::buffer(tls_->rx), as_tuple_awaitable);
                if (!open_ || co_await cancelled()) co_return;
                // A peer that closes without TLS's closing alert has ended its stream, as a
                // plain peer does by closing its socket.
                ec = rec == asio::ssl::error::stream_truncated ? asio::error::eof : rec;
                n = got;
                data = tls_->rx.data();
            } else {
                n = socket_.read_some(asio::buffer(rx_buf_), ec);
            }
#else
            n = socket_.read_some(asio::buffer(rx_buf_), ec);
#endif
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // Everything readable has been read, so the next arrival wakes the wait.
                co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, as_tuple_awaitable);
                if (co_await cancelled()) co_return;
                continue;
            }
            if (ec == asio::error::eof) co_return;
            if (ec) {
                if (!open_) co_return;  // closed under it for another reason
                throw OSError(ec.message());
            }
            owner_.session_bytes(*this, n);
            if (!open_) co_return;
            // Closing after a last reply: what the peer sends meanwhile is not handled.
            if (closing_) continue;
            std::string_view bytes(data, n);
            owner_.session_read_begin();
            try {
                while (!bytes.empty()) {
                    bytes.remove_prefix(rx_.feed(bytes));
                    if (!rx_.ready()) continue;
                    Json msg = rx_.take();
                    owner_.session_message(*this, msg);
                    // Frames behind one whose handling closed the connection are discarded.
                    if (!open_ || closing_) break;
                }
            } catch (...) {
                owner_.session_read_end();
                throw;
            }
            owner_.session_read_end();
            if (!open_) co_return;
            // A full buffer: let the other connections have their turn before reading on.
            if (!tls_ && n == rx_buf_.size())
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        if (open_) owner_.session_error(*this, e.what());
    }
}

}  // namespace kestrune
