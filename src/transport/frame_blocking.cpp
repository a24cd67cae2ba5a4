/*
 * Sends and receives one frame on a blocking Socket; recv_frame feeds the socket's own
 * FrameDecoder, so a frame cut off by a time-out resumes on the next call.
 */
#include "transport/frame_blocking.h"

#include "core/errors.h"
#include "transport/frame.h"
#include "transport/socket.h"

namespace kestrune {

void send_frame(Socket& sock, const Json& message) {
    const std::string frame = encode_frame(message);
    sock.send_all(frame.data(), frame.size());
}

Json recv_frame(Socket& sock) {
    FrameDecoder& rx = sock.rx();
    while (!rx.ready()) {
        const std::size_t got = sock.recv_some(rx.prepare(), rx.wanted());
        if (got == 0) {
            // Drops the partial frame so that a later call on this socket starts at a header.
            rx.reset();
            throw ConnectionError("socket closed");
        }
        rx.commit(got);
    }
    return rx.take();
}

std::string _recv_exact(Socket& sock, std::size_t n) {
    std::string buf(n, '\0');
    std::size_t have = 0;
    while (have < n) {
        const std::size_t got = sock.recv_some(buf.data() + have, n - have);
        if (got == 0) throw ConnectionError("socket closed");
        have += got;
    }
    return buf;
}

}  // namespace kestrune
