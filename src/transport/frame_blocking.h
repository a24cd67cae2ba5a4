// The frame functions on a blocking Socket (transport/socket.h), with whatever time-out the
// caller set on it. Same encoding and limits as the codec (transport/frame.h); the socket's own
// FrameDecoder reads, so a frame that a time-out interrupted is resumed by the next call.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <string>

namespace kestrune {

class Socket;

// Writes `message` as one frame in one send-all. Throws ValueError (oversize; nothing written),
// TimeoutError or OSError.
void send_frame(Socket& sock, const Json& message);

// Reads one frame. Throws ValueError (bad length or payload), ConnectionError "socket closed"
// (peer closed part-way), TimeoutError (nothing more arrived in time: the bytes of the frame
// read so far are kept in the socket, and the next call resumes them) or OSError.
Json recv_frame(Socket& sock);

// Reads exactly `n` bytes, each receive asking for at most the bytes still missing.
// Throws ConnectionError "socket closed" when the peer closes first.
std::string _recv_exact(Socket& sock, std::size_t n);

}  // namespace kestrune
