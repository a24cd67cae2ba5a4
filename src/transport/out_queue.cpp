#include "transport/out_queue.h"

#include "transport/frame.h"

#include <algorithm>

namespace kestrune {

OutFramePtr make_out_frame(const Json& message) {
    auto frame = std::make_shared<OutFrame>();
    try {
        frame->bytes = encode_frame(message);
    } catch (const std::exception& e) {
        frame->error = e.what();
    }
    return frame;
}

bool OutQueue::push(OutFramePtr frame) {
    if (capacity_ > 0) {
        // The frame being written does not count against the capacity (see the header).
        const std::size_t queued = frames_.size() - (taken_ > 0 ? 1 : 0);
        if (queued >= static_cast<std::size_t>(capacity_)) {
            ++refused_;
            return false;
        }
    }
    frames_.push_back(std::move(frame));
    return true;
}

std::vector<OutFramePtr> OutQueue::take(std::size_t max) {
    std::vector<OutFramePtr> batch;
    if (taken_ != 0) return batch;
    batch.reserve(std::min(max, frames_.size()));
    while (taken_ < frames_.size() && batch.size() < max) {
        const OutFramePtr& f = frames_[taken_];
        // A frame that cannot be written goes alone, after the good ones before it.
        if (!f->error.empty() && !batch.empty()) break;
        batch.push_back(f);
        ++taken_;
        if (!f->error.empty()) break;
    }
    return batch;
}

void OutQueue::done() {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
}

void OutQueue::clear() {
    frames_.clear();
    taken_ = 0;
}

}  // namespace kestrune
