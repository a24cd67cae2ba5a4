// The outbound side of one event-loop hub connection, without the socket: encoded frames
// waiting to be written, and how many of them may wait.
//
// A relayed message is encoded once and the same OutFrame is queued for every target; nobody
// changes a frame after it has been made. Not thread-safe: the server thread alone uses it.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// One message, encoded for the wire, or the reason why it cannot be.
struct OutFrame {
    std::string bytes;  // header and payload; empty when `error` is set
    std::string error;  // the encoder's failure ("frame too large: {n} bytes"); empty on success
};
using OutFramePtr = std::shared_ptr<const OutFrame>;

// Encodes `message` once. Never throws for an oversize message: the frame then carries the
// failure, which its writer reports as its write failure.
OutFramePtr make_out_frame(const Json& message);

// First-in first-out queue with a capacity in messages (0 or less: no limit). Overflow policy:
// push refuses the message and the caller closes the connection; counted in `refused()`.
//
// The writer takes a batch of frames from the front and writes them in one gathered write; the
// batch stays held until `done()`. While a batch is in flight its first frame counts as the one
// being written and the rest still count as queued, so the queue holds at most `capacity`
// frames plus the one being written, as if frames left one by one.
class OutQueue {
  public:
    explicit OutQueue(int capacity) : capacity_(capacity) {}

    // Adds `frame` unless the queue is full; never waits.
    bool push(OutFramePtr frame);

    // Frames queued and not yet taken by the writer.
    bool has_waiting() const { return taken_ < frames_.size(); }
    // Takes up to `max` waiting frames, in order, stopping before a frame that carries an error
    // (unless that frame is the first). Precondition: no batch is in flight.
    std::vector<OutFramePtr> take(std::size_t max);
    // The batch taken last has been written; its frames leave the queue.
    void done();

    // Frames held, in flight included.
    std::size_t size() const { return frames_.size(); }
    // Messages that did not fit.
    std::size_t refused() const { return refused_; }
    // Drops every frame (the connection is closing).
    void clear();

  private:
    int capacity_;
    std::deque<OutFramePtr> frames_;
    std::size_t taken_ = 0;  // the first taken_ frames are in flight
    std::size_t refused_ = 0;
};

}  // namespace kestrune
