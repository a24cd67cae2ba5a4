#include "transport/hub_session.h"

#include "core/errors.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string_view>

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

asio::awaitable<void> HubSession::run() {
    // Each task holds the session while it runs.
    auto self = shared_from_this();
    co_await (reader() || writer());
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
    if (open_ && write_some_now() && open_) owner_.session_wrote(*this);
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

asio::awaitable<void> HubSession::reader() {
    // Reads until the first failure. The stream's end (also in the middle of a frame) ends the
    // reader silently; any other failure is reported to the owner.
    try {
        for (;;) {
            if (!open_) co_return;
            asio::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(rx_buf_), ec);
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
            std::string_view bytes(rx_buf_.data(), n);
            owner_.session_read_begin();
            try {
                while (!bytes.empty()) {
                    bytes.remove_prefix(rx_.feed(bytes));
                    if (!rx_.ready()) continue;
                    Json msg = rx_.take();
                    owner_.session_message(*this, msg);
                    // Frames behind one whose handling closed the connection are discarded.
                    if (!open_) break;
                }
            } catch (...) {
                owner_.session_read_end();
                throw;
            }
            owner_.session_read_end();
            if (!open_) co_return;
            // A full buffer: let the other connections have their turn before reading on.
            if (n == rx_buf_.size())
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        if (open_) owner_.session_error(*this, e.what());
    }
}

}  // namespace kestrune
