/*
 * Checks the length-prefixed JSON framing at three levels: the pure FrameDecoder with
 * encode_frame, blocking send_frame and recv_frame over a loopback Socket pair, and the coroutines
 * async_recv_frame and async_send_frame on an asio io_context. A frame is a four-byte big-endian
 * length followed by that many bytes of compact JSON text, and the length must lie from 1 to
 * MAX_FRAME_BYTES. The decoder is fed bytes, reports through wanted() how many more it needs
 * without reaching into the next frame, and hands over a message with take() once ready(). The
 * helpers below build headers and raw frames by hand, so malformed input that the encoder would
 * refuse can still be sent.
 */
#include "transport/frame.h"
#include "core/errors.h"
#include "transport/frame_async.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace kestrune;

namespace {

// A message whose compact text is exactly `bytes` long: {"p":"xxx..."}.
Json message_of_size(std::size_t bytes) {
    Json m = Json::object();
    // Eight bytes of the text are the fixed part {"p":" plus "}, so the string gets bytes minus 8.
    // For bytes 10 it is xx, and the dump {"p":"xx"} is ten bytes long. Callers pass at least 8.
    m["p"] = std::string(bytes - 8, 'x');
    return m;
}

// Writes n as four bytes, most significant first, the layout encode_frame puts before each
// payload: header(258) gives the bytes 0, 0, 1, 2. Any uint32 can be written, including 0 and
// lengths above the limit that the encoder never emits.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Frames arbitrary text without parsing it, so payloads that are not valid messages can still
// reach the decoder and the sockets.
std::string frame_of_text(const std::string& payload) {
    return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Runs fn and returns the what() text of any std::exception it throws, or the marker "(no error)"
// when it returns normally, so tests can compare exact error texts with EXPECT_EQ.
template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- the pure decoder -------------------------------------------------------------------

TEST(FrameDecoder, OneByteAtATimeAndBackToBack) {
    // Two frames back to back are fed one byte at a time. Each feed takes exactly the byte
    // offered, and a message becomes ready on the last byte of its frame, so both arrive in order
    // and the decoder ends between frames.
    const std::string two = encode_frame(Json{{"event", "OPEN"}}) + encode_frame(Json{{"event", "CLOSE"}});
    FrameDecoder rx;
    std::vector<Json> got;
    for (char c : two) {
        ASSERT_EQ(rx.feed(std::string_view(&c, 1)), 1u);
        if (rx.ready()) got.push_back(rx.take());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["event"], "OPEN");
    EXPECT_EQ(got[1]["event"], "CLOSE");
    EXPECT_FALSE(rx.mid_frame());
}

TEST(FrameDecoder, NeverAsksForBytesOfTheNextFrame) {
    const std::string f = encode_frame(Json{{"a", 1}});
    FrameDecoder rx;
    // A fresh decoder wants the four header bytes. After two of them it wants the other two, and
    // once the header is complete it wants exactly the payload length, which is the frame size
    // less four.
    EXPECT_EQ(rx.wanted(), 4u);
    rx.feed(f.substr(0, 2));
    EXPECT_EQ(rx.wanted(), 2u);
    rx.feed(f.substr(2, 2));
    EXPECT_EQ(rx.wanted(), f.size() - 4);
    // Two frames offered at once: only the first is taken.
    FrameDecoder rx2;
    // feed returns how many bytes it consumed. Given two whole frames, it stops at the end of the
    // first and leaves the rest to the caller.
    EXPECT_EQ(rx2.feed(f + f), f.size());
    EXPECT_TRUE(rx2.ready());
}

TEST(FrameDecoder, BadLengthsRefusedAsSoonAsTheHeaderIsComplete) {
    struct Case {
        std::uint32_t length;
        const char* error;
    };
    // 2097153 is MAX_FRAME_BYTES plus one. Zero and the largest uint32 are refused the same way,
    // with the length written in the message.
    const Case cases[] = {{0, "invalid frame length: 0"},
                          {2097153, "invalid frame length: 2097153"},
                          {0xFFFFFFFFu, "invalid frame length: 4294967295"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        FrameDecoder rx;
        // Only the four header bytes are fed, so the refusal comes from the header alone.
        EXPECT_EQ(error_of([&] { rx.feed(header(c.length)); }), c.error);
        EXPECT_FALSE(rx.mid_frame());  // reset; the payload is never asked for
        EXPECT_EQ(rx.wanted(), 4u);
    }
}

TEST(FrameDecoder, PayloadsThatAreNotOneObjectRefused) {
    // Each payload is framed correctly but is not exactly one JSON object: a leading byte-order
    // mark, an array, a string, a number, truncated text, two objects in a row, and so on.
    const std::string cases[] = {"\xEF\xBB\xBF{}", "[1,2]", "\"text\"", "42", "{", "{}{}", "{\"a\":\"\xC3\"}"};
    for (const auto& payload : cases) {
        SCOPED_TRACE(testing::PrintToString(payload));
        FrameDecoder rx;
        rx.feed(frame_of_text(payload));
        // The frame is complete, so the failure is deferred to take(). It throws ValueError and
        // still leaves the decoder waiting for the next frame.
        ASSERT_TRUE(rx.ready());
        EXPECT_THROW(rx.take(), ValueError);
        EXPECT_FALSE(rx.mid_frame());
    }
}

TEST(FrameCodec, SizeLimitExactlyAtTwoMebibytes) {
    const std::string at_limit = encode_frame(message_of_size(MAX_FRAME_BYTES));
    // The limit counts payload bytes only. The four header bytes come on top, and the header
    // carries 2097152.
    EXPECT_EQ(at_limit.size(), MAX_FRAME_BYTES + 4);
    EXPECT_EQ(at_limit.substr(0, 4), header(2097152));
    // One byte over is refused by encode_frame itself, before any frame exists.
    EXPECT_EQ(error_of([] { encode_frame(message_of_size(MAX_FRAME_BYTES + 1)); }),
              "frame too large: 2097153 bytes");
}

TEST(FrameCodec, HeaderCountsUtf8BytesAndWholeDoublesKeepTheirPoint) {
    Json m = Json::object();
    m["symbol"] = "\xC3\xA9";  // one character, two bytes
    m["volume"] = 1.0;
    m["login"] = 501;
    const std::string text = "{\"symbol\":\"\xC3\xA9\",\"volume\":1.0,\"login\":501}";
    // Keys come out in insertion order with no spaces, 1.0 keeps its point while 501 stays an
    // integer, and the header counts the bytes of the text, not its characters.
    EXPECT_EQ(encode_frame(m), header(static_cast<std::uint32_t>(text.size())) + text);
    EXPECT_EQ(text.size(), 40u);  // 39 characters, 40 bytes
}

// Numbers are read as the dialect reads them and written back: integers of any size keep their
// digits, numbers beyond the doubles are infinite, and nothing of that ends the connection.
TEST(FrameCodec, NumbersOfEverySizeSurviveDecodingAndEncoding) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"18446744073709551616", "18446744073709551616"},  // 2^64
        {"-9223372036854775809", "-9223372036854775809"},  // -2^63 - 1
        {std::string(400, '9'), std::string(400, '9')},
        {"1E400", "Infinity"},
        {"-1e400", "-Infinity"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {std::string(400, '1') + ".5", "Infinity"},
        {std::string(400, '1') + "e-10", "Infinity"},
        {"0." + std::string(400, '0') + "1e400", "0.1"},
        {"1e5", "100000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 60));
        FrameDecoder rx;
        // The big numbers sit among others and texts that look like numbers, all kept.
        rx.feed(frame_of_text(R"({"s":"1E400","a":[1,)" + c.in + R"(,NaN,-Infinity,2.5],"b":)" + c.in + "}"));
        ASSERT_TRUE(rx.ready());
        Json m;
        ASSERT_NO_THROW(m = rx.take());
        // The dump must give back the same text with each number in its written form. The string
        // "1E400" stays a string, NaN and -Infinity pass through, 1e5 comes back as 100000.0, and
        // 1e-400 underflows to 0.0.
        EXPECT_EQ(json_dump(m), R"({"s":"1E400","a":[1,)" + c.out + R"(,NaN,-Infinity,2.5],"b":)" + c.out + "}");
    }
}

// ---- blocking sockets on loopback ------------------------------------------------------

class BlockingFrames : public testing::Test {
protected:
    // Port 0 lets the system choose a free port, which is read back through local_port. accept
    // runs on another thread because it blocks until the connect made here. The 5-second timeouts
    // make a missing frame fail with TimeoutError rather than block the test.
    void SetUp() override {
        listener_ = Listener::listen("127.0.0.1", 0);
        auto accepted = std::async(std::launch::async, [this] { return listener_->accept(5.0); });
        client_ = Socket::connect("127.0.0.1", listener_->local_port(), 5.0);
        server_ = accepted.get();
        ASSERT_TRUE(server_);
        server_->set_timeout(5.0);
        client_->set_timeout(5.0);
    }
    // Writes bytes straight to the socket with no framing, for hand-made or partial frames.
    void raw(const std::string& bytes) { client_->send_all(bytes.data(), bytes.size()); }

    std::unique_ptr<Listener> listener_;
    std::shared_ptr<Socket> client_;
    std::shared_ptr<Socket> server_;
};

TEST_F(BlockingFrames, LimitAcceptedOneOverRefusedNothingWritten) {
    const Json big = message_of_size(MAX_FRAME_BYTES);
    // A 2 MiB frame can exceed what the socket buffers hold, so the sender runs on its own thread
    // while this one reads. sent.get() then rethrows anything the send threw.
    auto sent = std::async(std::launch::async, [&] { send_frame(*client_, big); });
    EXPECT_EQ(recv_frame(*server_), big);
    sent.get();

    // The oversize message fails in send_frame with the same text that encode_frame gives.
    EXPECT_EQ(error_of([&] { send_frame(*client_, message_of_size(MAX_FRAME_BYTES + 1)); }),
              "frame too large: 2097153 bytes");
    // Nothing reached the wire: the next frame is read cleanly.
    send_frame(*client_, Json{{"event", "PING"}});
    EXPECT_EQ(recv_frame(*server_)["event"], "PING");
}

TEST_F(BlockingFrames, BadLengthRefusedWithoutReadingThePayload) {
    for (std::uint32_t length : {0u, 2097153u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // Three payload bytes follow each bad header.
        raw(header(length) + "abc");
        // The error names the length as an unsigned decimal, so 0xFFFFFFFF shows as 4294967295.
        EXPECT_EQ(error_of([&] { recv_frame(*server_); }), "invalid frame length: " + std::to_string(length));
        EXPECT_EQ(_recv_exact(*server_, 3), "abc");  // the bytes after the header are untouched
    }
}

TEST_F(BlockingFrames, PeerClosingPartWayGivesSocketClosed) {
    const std::string f = encode_frame(Json{{"event", "OPEN"}});
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    for (const Case c : {Case{"mid-header", 2}, Case{"mid-payload", f.size() - 3}}) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case to give a fresh connection, since the client closed the
        // previous one.
        SetUp();
        // The mid-header case sends two of the four header bytes, and the mid-payload case stops
        // three bytes short of the end. Either way, the close turns the unfinished read into
        // "socket closed" rather than a timeout.
        raw(f.substr(0, c.bytes));
        client_->close();
        EXPECT_EQ(error_of([&] { recv_frame(*server_); }), "socket closed");
    }
}

TEST_F(BlockingFrames, FramesArriveWholeAndInOrderHoweverSplit) {
    const std::string a = encode_frame(Json{{"n", 1}, {"s", "\xC3\xA9t\xC3\xA9"}});
    const std::string b = encode_frame(Json{{"n", 2}});
    raw(a + b);  // two frames in one write
    for (char c : a) raw(std::string(1, c));  // then one byte per write
    // The three frames come back whole and in write order whatever the write boundaries, and the
    // multi-byte string of the third arrives intact.
    EXPECT_EQ(recv_frame(*server_)["n"], 1);
    EXPECT_EQ(recv_frame(*server_)["n"], 2);
    const Json third = recv_frame(*server_);
    EXPECT_EQ(third["n"], 1);
    EXPECT_EQ(third["s"], "\xC3\xA9t\xC3\xA9");
}

TEST_F(BlockingFrames, UndecodablePayloadsRefusedAndTheNextFrameIsRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xEF\xBB\xBF{\"a\":1}", "invalid JSON: byte-order mark at offset 0"},
        {"[1,2]", "invalid message: expected a JSON object, got array"},
        {"not json", "invalid JSON: Invalid value. at offset 1"},
    };
    for (const auto& [payload, error] : cases) {
        SCOPED_TRACE(payload);
        raw(frame_of_text(payload));
        std::string what = "(no error)";
        try {
            recv_frame(*server_);
        } catch (const ValueError& e) {
            what = e.what();
        }
        EXPECT_EQ(what, error);
        // A good frame is read right after each refusal, so the refused payload was consumed whole
        // and the stream stays aligned on frame boundaries.
        raw(encode_frame(Json{{"event", "PING"}}));
        EXPECT_EQ(recv_frame(*server_)["event"], "PING");
    }
}

TEST_F(BlockingFrames, TimeOutMidFrameKeepsTheBytesAndResumes) {
    const std::string f = encode_frame(Json{{"event", "OPEN"}, {"payload", {{"master_ticket", 7}}}});
    // A short timeout makes each incomplete read fail quickly with TimeoutError.
    server_->set_timeout(0.1);
    // Each time-out comes after the reader has taken the bytes sent before it: within the
    // header, then within the payload.
    raw(f.substr(0, 2));
    EXPECT_THROW(recv_frame(*server_), TimeoutError);
    // The decoder state lives on the socket and is reached through rx(), so the two header bytes
    // taken before the timeout are kept and it still wants the other two.
    EXPECT_TRUE(server_->rx().mid_frame());
    EXPECT_EQ(server_->rx().wanted(), 2u);
    raw(f.substr(2, 6));
    EXPECT_THROW(recv_frame(*server_), TimeoutError);
    EXPECT_TRUE(server_->rx().mid_frame());
    // Eight bytes are in now, four of header and four of payload, so the decoder wants the rest of
    // the payload: f.size() - 8.
    EXPECT_EQ(server_->rx().wanted(), f.size() - 8);
    raw(f.substr(8) + encode_frame(Json{{"event", "CLOSE"}}));
    // The resumed read finishes the first frame from the bytes already held. The CLOSE frame, sent
    // in the same write, comes out of the next call.
    EXPECT_EQ(recv_frame(*server_)["payload"]["master_ticket"], 7);
    EXPECT_EQ(recv_frame(*server_)["event"], "CLOSE");
}

TEST_F(BlockingFrames, CloseFromAnotherThreadEndsAReadAtOnce) {
    auto reading = std::async(std::launch::async, [&] { return error_of([&] { recv_frame(*server_); }); });
    // The timeout status after 50 ms shows the read is still blocked, so it is the close and not
    // any data that ends it.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    server_->close();
    // The read must end within 2 seconds, well before the 5-second socket timeout would fire.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(reading.get(), "socket closed");
    server_->close();  // twice is harmless
    // Once the socket is closed, sending throws ConnectionError.
    EXPECT_THROW(send_frame(*server_, Json::object()), ConnectionError);
}

TEST(BlockingSocket, ConnectFailuresAreReported) {
    auto l = Listener::listen("127.0.0.1", 0);
    const int port = l->local_port();
    l.reset();  // nobody listens there now
    EXPECT_THROW(Socket::connect("127.0.0.1", port, 2.0), OSError);
    // A name under the .invalid domain does not resolve, and that lookup failure is reported as
    // OSError too.
    EXPECT_THROW(Socket::connect("no-such-host.invalid", port, 2.0), OSError);
}

// ---- event-loop streams ----------------------------------------------------------------

class AsyncFrames : public testing::Test {
protected:
    // Runs `reader` on the accepted stream while `writer` gets a blocking socket to the
    // same connection; returns what the reader produced or the text of its failure.
    std::string run(const std::function<void(Socket&)>& writer) {
        // The one coroutine is the only work on this io_context, so io.run() returns when it ends,
        // after end of stream or a failure.
        asio::io_context io;
        // Port 0 again; the peer thread connects to the port read back on the next line.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const int port = acceptor.local_endpoint().port();
        std::string result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Only one connection is accepted, and the loop reads frames until
                // async_recv_frame throws.
                auto stream = co_await acceptor.async_accept(asio::use_awaitable);
                try {
                    for (;;) {
                        Json m = co_await async_recv_frame(stream);
                        // Each frame is recorded as its compact dump followed by a semicolon.
                        result += json_dump(m) + ";";
                    }
                } catch (const EndOfStream& e) {
                    // End of stream is handled before the general handler so that it gets the EOS:
                    // label. Every other failure gets ERR:.
                    result += std::string("EOS:") + e.what();
                } catch (const std::exception& e) {
                    result += std::string("ERR:") + e.what();
                }
            },
            asio::detached);
        // The writer runs on a plain thread with a blocking socket while io.run() drives the
        // reader here. The socket is closed after the writer returns, so the reader then sees end
        // of stream.
        std::thread peer([&] {
            auto s = Socket::connect("127.0.0.1", port, 5.0);
            writer(*s);
            s->close();
        });
        io.run();
        peer.join();
        return result;
    }
};

void write_raw(Socket& s, const std::string& bytes) { s.send_all(bytes.data(), bytes.size()); }

TEST_F(AsyncFrames, FramesThenEndOfStream) {
    const std::string out = run([](Socket& s) {
        write_raw(s, encode_frame(Json{{"n", 1}}) + encode_frame(Json{{"s", "\xC3\xA9"}}));
        for (char c : encode_frame(Json{{"n", 3}})) write_raw(s, std::string(1, c));
    });
    // The two frames of one write and the third frame sent byte by byte all arrive, then the
    // peer's close ends the loop as end of stream.
    EXPECT_EQ(out, "{\"n\":1};{\"s\":\"\xC3\xA9\"};{\"n\":3};EOS:end of stream");
}

TEST_F(AsyncFrames, FailuresInTheSystemsWords) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    // The blocking reader reports "socket closed", but the async reader reports a close inside a
    // header or a payload as EndOfStream. Bad lengths fail as soon as the header is read, which is
    // why header(0xFFFFFFFFu) needs no payload after it.
    const Case cases[] = {
        {"closed mid-header", header(10).substr(0, 2), "EOS:end of stream"},
        {"closed mid-payload", header(10) + "{\"a\"", "EOS:end of stream"},
        {"length 0", header(0), "ERR:invalid frame length: 0"},
        {"length 2^32-1", header(0xFFFFFFFFu), "ERR:invalid frame length: 4294967295"},
        {"one over the limit", header(2097153), "ERR:invalid frame length: 2097153"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run([&](Socket& s) { write_raw(s, c.bytes); }), c.want);
    }
    EXPECT_EQ(run([](Socket& s) { write_raw(s, frame_of_text("[1]")); }),
              "ERR:invalid message: expected a JSON object, got array");
    EXPECT_EQ(run([](Socket& s) { write_raw(s, frame_of_text("\xEF\xBB\xBF{}")); }),
              "ERR:invalid JSON: byte-order mark at offset 0");
    // Only the prefix is checked, through rfind at position 0, since the rest of the text comes
    // from the JSON parser.
    EXPECT_EQ(run([](Socket& s) { write_raw(s, frame_of_text("{oops")); }).rfind("ERR:invalid JSON: ", 0), 0u);
}

// Here the coroutine is the sender and the blocking peer is the reader. It sends an at-limit
// frame, then an oversize one that must be refused, then a heartbeat.
TEST_F(AsyncFrames, SendWritesOneWholeFrameAndRefusesOversize) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = acceptor.local_endpoint().port();
    std::string refused;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await acceptor.async_accept(asio::use_awaitable);
            const Json at_limit = message_of_size(MAX_FRAME_BYTES);
            const Json over = message_of_size(MAX_FRAME_BYTES + 1);
            Json heartbeat = Json::object();
            heartbeat["event"] = "HEARTBEAT";
            co_await async_send_frame(stream, at_limit);
            try {
                // The refused send throws ValueError. The peer then reads the heartbeat as its
                // second frame, which shows nothing of the oversize frame reached the stream.
                co_await async_send_frame(stream, over);
            } catch (const ValueError& e) {
                refused = e.what();
            }
            co_await async_send_frame(stream, heartbeat);
        },
        asio::detached);
    std::optional<Json> first, second;
    std::thread peer([&] {
        auto s = Socket::connect("127.0.0.1", port, 5.0);
        // A longer timeout leaves time for the 2 MiB frame.
        s->set_timeout(10.0);
        first = recv_frame(*s);
        second = recv_frame(*s);
    });
    io.run();
    peer.join();
    EXPECT_EQ(refused, "frame too large: 2097153 bytes");
    ASSERT_TRUE(first && second);
    // The at-limit payload arrives whole: MAX_FRAME_BYTES less the eight bytes of its fixed text.
    EXPECT_EQ(first->at("p").get_ref<const std::string&>().size(), MAX_FRAME_BYTES - 8);
    EXPECT_EQ(second->at("event"), "HEARTBEAT");
}

}  // namespace
