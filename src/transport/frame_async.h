// The frame functions on Asio streams, as C++20 coroutines. Same encoding and limits as the
// blocking form (transport/frame_blocking.h); the same FrameDecoder (transport/frame.h) reads.
//
// Failures: ValueError (oversize message, bad length, bad payload), EndOfStream ("end of
// stream") when the stream ends before a frame is complete, OSError with the system's text for
// any other stream error (a cancelled operation included).
#pragma once

#include "core/errors.h"
#include "transport/frame.h"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestrune {

namespace detail {
[[noreturn]] inline void throw_stream_error(const asio::error_code& ec) {
    if (ec == asio::error::eof) throw EndOfStream("end of stream");
    throw OSError(ec.message());
}
}  // namespace detail

// Writes `message` as one frame in one stream write and completes when the stream has taken
// every byte (so a slow reader holds up the writer).
template <typename AsyncWriteStream>
asio::awaitable<void> async_send_frame(AsyncWriteStream& stream, const Json& message) {
    const std::string frame = encode_frame(message);
    asio::error_code ec;
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) detail::throw_stream_error(ec);
}

// Reads exactly one frame.
template <typename AsyncReadStream>
asio::awaitable<Json> async_recv_frame(AsyncReadStream& stream) {
    FrameDecoder rx;
    while (!rx.ready()) {
        asio::error_code ec;
        const std::size_t want = rx.wanted();
        const std::size_t got = co_await asio::async_read(
            stream, asio::buffer(rx.prepare(), want), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) detail::throw_stream_error(ec);
        rx.commit(got);
    }
    co_return rx.take();
}

}  // namespace kestrune
