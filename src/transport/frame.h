// The frame: a 4-byte big-endian payload length N (1 <= N <= MAX_FRAME_BYTES), then N bytes
// of UTF-8 JSON text holding exactly one object.
//
// FrameDecoder is the one reader of frames: bytes go in, whole messages come out. The blocking
// reader (recv_frame, transport/frame_blocking.h), the event-loop reader (async_recv_frame,
// transport/frame_async.h) and the fuzz target all drive it. Nothing here knows a socket.
#pragma once

#include "core/config.h"
#include "core/json.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

// Called with one received message.
using FrameHandler = std::function<void(const Json&)>;
// Called with one status text ("connecting", "connected", "disconnected: ...", "stopped").
using StatusHandler = std::function<void(const std::string&)>;

inline constexpr std::size_t FRAME_HEADER_BYTES = 4;

// The whole frame (header and payload) of `message`, in one buffer.
// Throws ValueError "frame too large: {n} bytes" when the payload exceeds MAX_FRAME_BYTES.
std::string encode_frame(const Json& message);

// The whole frame of a payload already written (a message relayed with the bytes it came in).
// Throws ValueError "frame too large: {n} bytes" as encode_frame does.
std::string encode_frame_text(std::string_view payload);

// Decodes one payload: strict UTF-8, one JSON value, which must be an object.
// Throws ValueError with the reader's text.
Json decode_payload(std::string_view payload);

// Incremental frame reader. Not thread-safe: one reader per connection.
class FrameDecoder {
public:
    // How many bytes the reader should ask for next: the rest of the current header or
    // payload, never a byte of the next frame. Never 0 while no message is waiting.
    std::size_t wanted() const;

    // Room for up to wanted() bytes; commit() says how many were written there.
    char* prepare();
    // Throws ValueError "invalid frame length: {N}" as soon as a header announcing 0 or more
    // than MAX_FRAME_BYTES is complete; the decoder is then reset and the payload never read.
    void commit(std::size_t n);

    // Copies in as much of `bytes` as the current frame takes; returns how many were taken.
    std::size_t feed(std::string_view bytes);

    // A whole payload is waiting for take().
    bool ready() const { return state_ == State::ready; }
    // Decodes the waiting payload and starts the next frame; throws ValueError for a payload
    // that is not one JSON object (the decoder is reset all the same).
    Json take();
    // The waiting payload as it came, undecoded; starts the next frame.
    std::string take_payload();

    // Bytes of an unfinished frame are held.
    bool mid_frame() const { return filled_ > 0 || state_ != State::header; }
    void reset();

private:
    enum class State { header, payload, ready };
    State state_ = State::header;
    char header_[FRAME_HEADER_BYTES] = {};
    std::string payload_;
    std::size_t filled_ = 0;  // bytes of the current header or payload received
};

}  // namespace kestrune
