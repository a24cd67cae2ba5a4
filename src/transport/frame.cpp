/*
 * Builds and reads length-prefixed frames: the first four header bytes hold the payload length,
 * big-endian, and compact JSON text follows. FrameDecoder is a three-state machine (header,
 * payload, ready); a reader either writes into prepare() and reports the count to commit(), or
 * hands bytes to feed(). Once ready, take or take_payload hands over the message and returns the
 * decoder to the header state, and decode_payload accepts only a JSON object.
 */
#include "transport/frame.h"

#include "core/errors.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrune {

namespace {

// Fills in the header of `out`, whose payload follows FRAME_HEADER_BYTES bytes of room.
std::string finish_frame(std::string out) {
    const std::size_t n = out.size() - FRAME_HEADER_BYTES;
    if (n > MAX_FRAME_BYTES) {
        throw ValueError("frame too large: " + std::to_string(n) + " bytes");
    }
    // Big-endian length: a 300-byte payload gives the header bytes 0, 0, 1, 44.
    out[0] = static_cast<char>((n >> 24) & 0xFF);
    out[1] = static_cast<char>((n >> 16) & 0xFF);
    out[2] = static_cast<char>((n >> 8) & 0xFF);
    out[3] = static_cast<char>(n & 0xFF);
    return out;
}

}  // namespace

std::string encode_frame(const Json& message) {
    // The header's room comes first, so the JSON is appended straight after it in the same string.
    std::string out(FRAME_HEADER_BYTES, '\0');
    json_dump_to(out, message, JsonLayout::compact);
    return finish_frame(std::move(out));
}

std::string encode_frame_text(std::string_view payload) {
    std::string out;
    out.reserve(FRAME_HEADER_BYTES + payload.size());
    out.append(FRAME_HEADER_BYTES, '\0');
    out.append(payload);
    return finish_frame(std::move(out));
}

Json decode_payload(std::string_view payload) {
    Json value = json_parse(payload);
    if (!value.is_object()) {
        throw ValueError(std::string("invalid message: expected a JSON object, got ") + value.type_name());
    }
    return value;
}

std::size_t FrameDecoder::wanted() const {
    switch (state_) {
        case State::header: return FRAME_HEADER_BYTES - filled_;
        case State::payload: return payload_.size() - filled_;
        case State::ready: return 0;
    }
    return 0;
}

char* FrameDecoder::prepare() {
    // In the ready state this points at the payload's end; wanted() is then 0, so nothing is
    // written there.
    return state_ == State::header ? header_ + filled_ : payload_.data() + filled_;
}

void FrameDecoder::commit(std::size_t n) {
    // Clamped to wanted(), so a count larger than what was asked never runs past the header or
    // payload.
    filled_ += std::min(n, wanted());
    if (state_ == State::header && filled_ == FRAME_HEADER_BYTES) {
        const auto b = [this](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header_[i])); };
        const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        // A zero length is refused too; resetting before the throw leaves the decoder waiting for
        // a fresh header.
        if (length == 0 || length > MAX_FRAME_BYTES) {
            reset();
            throw ValueError("invalid frame length: " + std::to_string(length));
        }
        // Checked before allocating: at most MAX_FRAME_BYTES.
        payload_.assign(length, '\0');
        filled_ = 0;
        state_ = State::payload;
    } else if (state_ == State::payload && filled_ == payload_.size()) {
        state_ = State::ready;
    }
}

std::size_t FrameDecoder::feed(std::string_view bytes) {
    std::size_t taken = 0;
    // Stops at the end of one frame; the bytes after it stay untaken, for the caller to feed again
    // after take.
    while (taken < bytes.size() && state_ != State::ready) {
        const std::size_t n = std::min(wanted(), bytes.size() - taken);
        std::memcpy(prepare(), bytes.data() + taken, n);
        taken += n;
        commit(n);
    }
    return taken;
}

Json FrameDecoder::take() {
    return decode_payload(take_payload());
}

std::string FrameDecoder::take_payload() {
    std::string payload = std::move(payload_);
    reset();
    return payload;
}

void FrameDecoder::reset() {
    state_ = State::header;
    filled_ = 0;
    payload_.clear();
    // Releases the payload buffer, which may have held up to MAX_FRAME_BYTES, rather than keeping
    // it for the next frame.
    payload_.shrink_to_fit();
}

}  // namespace kestrune
