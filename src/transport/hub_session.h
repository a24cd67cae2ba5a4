// One connection of the event-loop hub: its socket, its outbound queue, and the two tasks that
// move its bytes, reader() and writer(), run joined by run(), so that when one ends the other
// is cancelled. deliver() queues a frame and wakes the writer. What a received message does is
// the owner's business (HubSessionOwner); the session only moves bytes.
//
// Writing: queued frames are written by the owner's next flush, one gathered write for
// everything queued since the last one, or at once when a full batch is waiting, so that a
// burst handled in one read never waits for the end of that read. Writes never wait: what the
// socket does not take stays in flight, and the writer waits until the socket can take more,
// then writes on. Any flush may write more of the batch in flight meanwhile (the writer only
// waits for room; it holds no bytes).
//
// TLS: a session given a TLS context first completes the server side of a TLS handshake
// (within its time limit) and then moves its bytes through an OpenSSL connection on the same
// non-blocking socket, read and written exactly as a plain one: a read decrypts what has
// arrived into the shared buffer, a flush encrypts the batch and writes what the socket takes,
// and the writer waits for room as it does for a plain socket. Frames queued before the
// handshake is complete wait for it.
//
// Server thread only: every member runs on the loop that owns the socket.
#pragma once

#include "core/json.h"
#include "transport/conn_id.h"
#include "transport/frame.h"
#include "transport/out_queue.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace asio::ssl {
class context;
}

namespace kestrune {

class HubSession;

// What a session asks of the server that holds it.
class HubSessionOwner {
  public:
    // The payload of one received frame, undecoded (the owner reads it as it needs). May close
    // the session (its reader then ends); throws for a payload that is not a message.
    virtual void session_message(HubSession& s, std::string payload) = 0;
    // The session has written a whole batch (the time of its last traffic).
    virtual void session_wrote(HubSession& s) = 0;
    // The session cannot go on ("backpressure", "send_fail:{e}"): the owner closes it.
    virtual void session_failed(HubSession& s, const std::string& reason) = 0;
    // Frames wait for the owner's next flush of every listed session.
    virtual void session_dirty(const std::shared_ptr<HubSession>& s) = 0;
    // A failure of the reader other than the stream's end.
    virtual void session_error(HubSession& s, const std::string& what) = 0;
    // `n` bytes arrived (before they are read as frames). May close the session.
    virtual void session_bytes(HubSession& /*s*/, std::size_t /*n*/) {}
    // Around the messages of the reads that follow each other while bytes are waiting (for
    // instance to write what they queued, and their log lines, in one go).
    virtual void session_read_begin() {}
    virtual void session_read_end() {}

  protected:
    ~HubSessionOwner() = default;
};

class HubSession : public std::enable_shared_from_this<HubSession> {
  public:
    // How many queued frames one gathered write takes at most.
    static constexpr std::size_t WRITE_BATCH = 64;
    // One read buffer serves every session of a loop: the loop reads one socket at a time and
    // hands every byte to that session's frame reader before it waits again.
    static constexpr std::size_t READ_CHUNK = 64 * 1024;
    using ReadBuffer = std::array<char, READ_CHUNK>;

    // `sock` must be non-blocking. `id`: the connection's identity in the owner's tables; `addr`:
    // the peer's "{ip}:{port}", for log lines. `out_queue_max`: capacity of the outbound queue in
    // messages (0 or less: no limit).
    HubSession(asio::ip::tcp::socket sock, ConnId id, std::string addr, int out_queue_max,
               HubSessionOwner& owner, ReadBuffer& read_buffer);
    // The same over TLS with `tls` (a server context that outlives the session); the handshake
    // must be complete within `handshake_timeout_s`, else the session ends.
    HubSession(asio::ip::tcp::socket sock, ConnId id, std::string addr, int out_queue_max,
               HubSessionOwner& owner, ReadBuffer& read_buffer, asio::ssl::context& tls,
               double handshake_timeout_s);
    ~HubSession();

    ConnId id() const { return id_; }
    const std::string& addr() const { return addr_; }
    bool is_open() const { return open_; }

    // Runs reader() and writer() until either ends; the other is cancelled then.
    asio::awaitable<void> run();

    // Queues `frame` without waiting. A full queue is first offered to the socket; false when the
    // socket takes nothing more and the queue is still full (a peer that has stopped reading, not
    // one in a burst): the caller closes the session for backpressure.
    bool deliver(const OutFramePtr& frame);

    // Writes what the socket takes now, without waiting (the owner's flush). Tells the owner
    // when a batch was written whole; a write failure is reported as session_failed.
    void flush();

    // Closes the socket at once and drops every queued frame; reader and writer then end.
    // Only the first call does anything.
    void close();

    // Writes what is queued, then closes (an "AUTH_DENIED" and the like): frames that arrive
    // meanwhile are read and discarded. `reason` is kept for the owner's log line.
    void close_when_written(std::string reason);
    // The reason given to close_when_written; empty when none was.
    const std::string& close_reason() const { return close_reason_; }

  private:
    struct Tls;
    asio::awaitable<bool> handshake();
    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    // TLS: writes the batch in flight from inflight_done_ on; `n` gets what was written, `ec`
    // would_block when the socket takes no more. Returns the batch's size.
    std::size_t tls_send(std::size_t& n, asio::error_code& ec);
    // TLS: decrypts what has arrived into the read buffer; its size, or 0 with `ec` set
    // (would_block with the socket event to wait for in `wait`, eof). Throws on a failure.
    std::size_t tls_receive(asio::ip::tcp::socket::wait_type& wait, asio::error_code& ec);
    // Closes once nothing queued is left to write, after close_when_written.
    void close_if_written();
    // Writes until the queue is empty or the socket takes no more. True when at least one batch
    // was written whole.
    bool write_some_now();
    // The unwritten part of the batch in flight, as buffers; returns its size.
    std::size_t pending_buffers();

    asio::ip::tcp::socket socket_;
    asio::steady_timer wake_;  // the writer waits on it; cancelled when it has work
    ConnId id_;
    std::string addr_;
    HubSessionOwner& owner_;
    ReadBuffer& rx_buf_;
    OutQueue out_;
    FrameDecoder rx_;
    std::vector<OutFramePtr> inflight_;  // the batch being written
    std::size_t inflight_done_ = 0;      // bytes of it already written
    std::vector<asio::const_buffer> write_bufs_;
    bool open_ = true;
    bool writing_ = false;  // the socket took less than offered: the writer waits for room
    bool dirty_ = false;    // listed for the owner's next flush
    bool closing_ = false;  // close_when_written: close once the queue is written
    std::string close_reason_;
    std::unique_ptr<Tls> tls_;  // absent for a plain session
    std::string tls_error_;     // why the last TLS write failed
};

}  // namespace kestrune
