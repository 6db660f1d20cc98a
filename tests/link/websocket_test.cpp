/*
 * Tests for the WebSocket layer at three levels. ws_write_frame and ws_read_frames are checked on
 * byte buffers through WsFrameState, covering length forms, masking, control frames, the frame
 * size limit and the buffer limit toward the program. start_bridge is then run over real TCP,
 * either against a second bridge or against a raw peer that hand-parses what it reads, to check
 * framing, pings, close handling and timings. Last, accept_websocket is driven with hand-written
 * HTTP requests to check the server side of the upgrade and how X-Real-IP sets the peer.
 * wait_no_bridges checks that each bridge thread ends once its tunnel closes.
 */
#include "link/websocket.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server/net_helpers.h"
#include "transport/random.h"

namespace remote {
namespace {

using test::kGenerousMs;
using test::RawFrame;

// Builds one final frame of the given opcode. With mask set, a fresh masking key is drawn for each
// call.
std::vector<uint8_t> frame(uint8_t opcode, const std::vector<uint8_t>& payload, bool mask) {
    std::vector<uint8_t> out;
    ws_write_frame(out, opcode, payload.data(), payload.size(), mask);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A frame header that announces length bytes (8-byte form) without payload.
std::vector<uint8_t> long_header(uint8_t opcode, uint64_t length) {
    // 0x80 sets the final-frame bit and 127 selects the 8-byte length, written most significant
    // byte first.
    std::vector<uint8_t> out{static_cast<uint8_t>(0x80 | opcode), 127};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    return out;
}

TEST(WsFrame, LengthFormsAtTheBoundaries) {
    struct Case {
        size_t n;
        size_t header;  // unmasked
        uint8_t code;
    };
    // Lengths up to 125 fit in the second byte. 126 to 65535 use code 126 and two more bytes.
    // 65536 needs code 127 and eight more bytes, so the headers are 2, 4 and 10 bytes, plus 4 for
    // a mask key.
    const Case cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<uint8_t> payload = test::test_bytes(c.n, static_cast<uint32_t>(c.n));
        for (bool mask : {false, true}) {
            const std::vector<uint8_t> f = frame(kWsBinary, payload, mask);
            ASSERT_EQ(f.size(), c.n + c.header + (mask ? 4 : 0));
            // 0x82 is the final-frame bit with the binary opcode.
            EXPECT_EQ(f[0], 0x82);
            EXPECT_EQ(f[1], (mask ? 0x80 : 0x00) | c.code);
            if (c.code == 126) {
                EXPECT_EQ((f[2] << 8) | f[3], static_cast<int>(c.n));
            }
            if (c.code == 127) {
                // These test lengths are at most 65536, so only the low four bytes of the 8-byte
                // length are ever set.
                EXPECT_EQ(f[2] | f[3] | f[4] | f[5], 0);  // upper four bytes zero
                EXPECT_EQ((uint64_t{f[6]} << 24) | (f[7] << 16) | (f[8] << 8) | f[9], c.n);
            }
            if (!mask) {
                // Only unmasked payload can be compared directly after the header; masked bytes
                // differ.
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + c.header));
            }

            // The frame is read back in every case, masked or not, so writer and parser agree on
            // each length form.
            WsFrameState state;
            state.net_in = f;
            ws_read_frames(state);
            EXPECT_EQ(state.to_local, payload);
            EXPECT_TRUE(state.net_in.empty());
            EXPECT_FALSE(state.protocol_error);
        }
    }
}

TEST(WsFrame, MaskKeysAreFresh) {
    const std::vector<uint8_t> payload(32, 0);
    const std::vector<uint8_t> a = frame(kWsBinary, payload, true);
    const std::vector<uint8_t> b = frame(kWsBinary, payload, true);
    // With a 32-byte payload the header is 2 bytes, so bytes 2 to 5 are the mask key. Two calls
    // must give different keys.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 2, a.begin() + 6), std::vector<uint8_t>(b.begin() + 2, b.begin() + 6));
}

// A stream of frames of every length form, masked and not, with control
// frames between them.
struct FrameMix {
    FrameMix() {
        uint32_t seed = 1;
        bool mask = false;
        // Lengths are taken on both sides of each length form, and the mask is flipped after every
        // frame. The 1-byte payload goes as a continuation frame, which is taken as data too.
        for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{3000}}) {
            const std::vector<uint8_t> payload = test::test_bytes(n, seed++);
            append(wire, frame(n == 1 ? kWsContinuation : kWsBinary, payload, mask));
            append(data, payload);
            mask = !mask;
            // The ping's payload must come back in a pong. The pong is not data and must be
            // dropped, so data holds only the payloads.
            if (n == 126) append(wire, frame(kWsPing, bytes_of("are you there"), true));
            if (n == 65535) append(wire, frame(kWsPong, bytes_of("ignored"), false));
        }
    }
    std::vector<uint8_t> wire;
    std::vector<uint8_t> data;
};

TEST(WsParser, SeveralFramesInOneRead) {
    FrameMix mix;
    WsFrameState state;
    // As a client, the parser masks the pong it queues in ws_out.
    state.client = true;
    state.net_in = mix.wire;
    ws_read_frames(state);
    EXPECT_EQ(state.to_local, mix.data);
    EXPECT_TRUE(state.net_in.empty());
    EXPECT_FALSE(state.protocol_error);
    EXPECT_FALSE(state.close_received);

    // The ping got its pong, masked on the client side.
    ASSERT_GE(state.ws_out.size(), 6u);
    EXPECT_EQ(state.ws_out[0], 0x80 | kWsPong);
    // "are you there" is 13 bytes, under 126, so the length sits in the second byte next to the
    // mask bit. The mask key takes bytes 2 to 5 and the payload starts at 6.
    EXPECT_EQ(state.ws_out[1], 0x80 | 13);
    std::vector<uint8_t> payload(state.ws_out.begin() + 6, state.ws_out.end());
    // Unmasking XORs byte i with key byte i mod 4.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= state.ws_out[2 + (i & 3)];
    EXPECT_EQ(payload, bytes_of("are you there"));
}

TEST(WsParser, FramesFedOneByteAtATime) {
    FrameMix mix;
    WsFrameState state;
    // Feeding one byte per call checks that a part frame stays in net_in until it is whole, at
    // every possible split.
    for (uint8_t b : mix.wire) {
        state.net_in.push_back(b);
        ws_read_frames(state);
        ASSERT_FALSE(state.protocol_error);
    }
    EXPECT_EQ(state.to_local, mix.data);
    EXPECT_TRUE(state.net_in.empty());
    // A server-side pong is not masked.
    EXPECT_EQ(state.ws_out, frame(kWsPong, bytes_of("are you there"), false));
}

TEST(WsParser, FrameLengthLimit) {
    WsFrameState accepted;
    accepted.net_in = long_header(kWsBinary, kWsMaxFrame);
    // A frame of exactly kWsMaxFrame payload bytes is accepted.
    accepted.net_in.resize(accepted.net_in.size() + kWsMaxFrame, 7);
    ws_read_frames(accepted);
    EXPECT_FALSE(accepted.protocol_error);
    EXPECT_EQ(accepted.to_local.size(), kWsMaxFrame);

    // Refused as soon as the header is there, before any payload.
    WsFrameState refused;
    // One byte more is refused from the 10-byte header alone, so no payload is buffered.
    refused.net_in = long_header(kWsBinary, kWsMaxFrame + 1);
    ws_read_frames(refused);
    EXPECT_TRUE(refused.protocol_error);
    EXPECT_TRUE(refused.to_local.empty());

    WsFrameState huge;
    // The largest 64-bit length is refused too.
    huge.net_in = long_header(kWsBinary, ~uint64_t{0});
    ws_read_frames(huge);
    EXPECT_TRUE(huge.protocol_error);
}

TEST(WsParser, OpcodesOtherThanDataAndControlEndTheTunnel) {
    // 1 is a text frame; the others are opcodes the parser has no meaning for. In every case the
    // frame before is delivered and the one after is not.
    for (uint8_t opcode : {1, 3, 7, 11, 15}) {
        WsFrameState state;
        state.net_in = frame(kWsBinary, bytes_of("before"), false);
        append(state.net_in, frame(opcode, bytes_of("x"), false));
        append(state.net_in, frame(kWsBinary, bytes_of("after"), false));
        ws_read_frames(state);
        EXPECT_TRUE(state.protocol_error) << int(opcode);
        EXPECT_EQ(state.to_local, bytes_of("before"));
    }
}

TEST(WsParser, CloseStopsParsingAndPingsAfterCloseGetNoAnswer) {
    WsFrameState state;
    state.net_in = frame(kWsBinary, bytes_of("last"), false);
    append(state.net_in, frame(kWsClose, {}, false));
    // This frame comes after the close, so it is never parsed.
    append(state.net_in, frame(kWsBinary, bytes_of("never"), false));
    ws_read_frames(state);
    EXPECT_TRUE(state.close_received);
    EXPECT_EQ(state.to_local, bytes_of("last"));

    WsFrameState closing;
    // Once a close has been sent, a late ping gets no pong.
    closing.close_sent = true;
    closing.net_in = frame(kWsPing, bytes_of("late"), false);
    ws_read_frames(closing);
    EXPECT_TRUE(closing.ws_out.empty());

    WsFrameState big_ping;
    // A ping payload of 126 bytes is over the 125 allowed in a control frame. It gets no pong, and
    // yet raises no protocol error.
    big_ping.net_in = frame(kWsPing, std::vector<uint8_t>(126, 1), false);
    ws_read_frames(big_ping);
    EXPECT_TRUE(big_ping.ws_out.empty());
    EXPECT_FALSE(big_ping.protocol_error);
}

TEST(WsParser, StopsWhileTheProgramSideIsFull) {
    WsFrameState state;
    for (int i = 0; i < 40; ++i) append(state.net_in, frame(kWsBinary, std::vector<uint8_t>(10000, 1), false));
    ws_read_frames(state);
    // 27 frames reach the limit of 262,144 bytes; the rest waits.
    EXPECT_EQ(state.to_local.size(), 270000u);
    EXPECT_TRUE(state.held_back);
    const size_t waiting = state.net_in.size();
    ws_read_frames(state);
    // A second call while the buffer is still full parses nothing more.
    EXPECT_EQ(state.net_in.size(), waiting);

    // One byte under the limit is enough for the next whole 10,000-byte frame to be taken.
    state.to_local.resize(kWsBufferLimit - 1);
    ws_read_frames(state);
    EXPECT_EQ(state.to_local.size(), kWsBufferLimit - 1 + 10000);
}

TEST(WsAccept, ReproducesTheSampleHandshake) {
    // The accept value for this fixed key must match the expected string exactly.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Two bridges back to back over TCP: a client bridge at one end of the
// connection and a server bridge at the other.
struct BridgePair {
    // a is the program end of the client bridge and b that of the server bridge. Bytes written to
    // one come out of the other, framed in between.
    explicit BridgePair(const WsTimings& timings = WsTimings()) {
        EXPECT_TRUE(test::wait_no_bridges());
        test::TcpPair tcp;
        TunnelLink client_link, server_link;
        client_link.socket = tcp.take_client();
        server_link.socket = tcp.take_server();
        std::string error;
        // The bridge takes the link's socket and returns a new socket for the program side, or
        // kInvalidSocket with error set.
        a = start_bridge(client_link, true, {}, error, timings);
        EXPECT_NE(a, kInvalidSocket) << error;
        b = start_bridge(server_link, false, {}, error, timings);
        EXPECT_NE(b, kInvalidSocket) << error;
    }
    ~BridgePair() {
        close_socket(a);
        close_socket(b);
    }
    Socket a = kInvalidSocket;
    Socket b = kInvalidSocket;
};

TEST(WsBridge, TenMegabytesBothWays) {
    // 10 << 20 is 10,485,760 bytes in each direction.
    constexpr size_t kSize = 10 << 20;
    const std::vector<uint8_t> forward = test::test_bytes(kSize, 11);
    const std::vector<uint8_t> backward = test::test_bytes(kSize, 12);
    std::vector<uint8_t> got_forward, got_backward;
    {
        BridgePair pair;
        bool sent_a = false, sent_b = false, recv_a = false, recv_b = false;
        {
            // All four transfers run at once. Sending in one direction while nobody reads the
            // other could fill both paths and stall them.
            std::jthread t1([&] { sent_a = test::send_bytes(pair.a, forward.data(), forward.size(), 60000); });
            std::jthread t2([&] { sent_b = test::send_bytes(pair.b, backward.data(), backward.size(), 60000); });
            std::jthread t3([&] { recv_b = test::recv_bytes(pair.b, got_forward, kSize, 60000); });
            std::jthread t4([&] { recv_a = test::recv_bytes(pair.a, got_backward, kSize, 60000); });
        }
        EXPECT_TRUE(sent_a && sent_b && recv_a && recv_b);
    }
    EXPECT_EQ(test::digest_of(got_forward), test::digest_of(forward));
    EXPECT_EQ(test::digest_of(got_backward), test::digest_of(backward));
    // Both bridges end by themselves once the program ends are closed.
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST(WsBridge, ClosingOneProgramEndClosesTheOther) {
    BridgePair pair;
    ASSERT_TRUE(test::send_text(pair.a, "last words"));
    close_socket(pair.a);
    // Cleared so the destructor does not close the socket a second time.
    pair.a = kInvalidSocket;
    std::vector<uint8_t> got;
    // Data written before the close is delivered in full before the other program end sees the
    // close.
    EXPECT_TRUE(test::recv_until_closed(pair.b, got));
    EXPECT_EQ(got, bytes_of("last words"));
    EXPECT_TRUE(test::wait_no_bridges());
}

// A bridge at one end of a TCP connection, a raw WebSocket peer at the other.
class RawPeer : public ::testing::Test {
protected:
    // Bridges the client end of the TCP pair, in the given role and with any bytes left over from
    // an upgrade, and keeps the server end as the raw peer.
    void start(bool client, std::vector<uint8_t> pending = {}, const WsTimings& timings = WsTimings()) {
        ASSERT_TRUE(test::wait_no_bridges());
        TunnelLink link;
        link.socket = tcp_.take_client();
        std::string error;
        program_ = start_bridge(link, client, std::move(pending), error, timings);
        ASSERT_NE(program_, kInvalidSocket) << error;
        // start_bridge takes the socket out of the link, leaving it invalid.
        EXPECT_EQ(link.socket, kInvalidSocket);
        raw_ = tcp_.server;
        client_ = client;
    }
    void TearDown() override { close_socket(program_); }

    void raw_send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(test::send_bytes(raw_, bytes.data(), bytes.size())); }
    // What the raw peer reads until the bridge closes the connection.
    std::vector<RawFrame> raw_frames_until_closed() {
        std::vector<uint8_t> wire;
        EXPECT_TRUE(test::recv_until_closed(raw_, wire));
        std::vector<RawFrame> frames;
        size_t pos = 0;
        // Frames are parsed from the whole byte stream, so a close frame is visible even after
        // much data.
        while (wire.size() - pos >= 2) {
            RawFrame f;
            f.opcode = wire[pos] & 0x0f;
            f.masked = wire[pos + 1] & 0x80;
            // Frame lengths are decoded as in the earlier length tests: code 126 means two more
            // length bytes, 127 means eight.
            size_t len = wire[pos + 1] & 0x7f, header = 2;
            if (len == 126) {
                len = (wire[pos + 2] << 8) | wire[pos + 3];
                header = 4;
            } else if (len == 127) {
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | wire[pos + 2 + i];
                header = 10;
            }
            const size_t key = pos + header;
            // The key sits right after the length bytes, so its offset is taken before the 4 key
            // bytes are added to the header size.
            if (f.masked) header += 4;
            // A frame cut off at the end of the stream is dropped, not returned.
            if (wire.size() - pos < header + len) break;
            for (size_t i = 0; i < len; ++i)
                f.payload.push_back(wire[pos + header + i] ^ (f.masked ? wire[key + (i & 3)] : 0));
            frames.push_back(f);
            pos += header + len;
        }
        return frames;
    }

    test::TcpPair tcp_;
    Socket program_ = kInvalidSocket;
    Socket raw_ = kInvalidSocket;
    bool client_ = false;
};

TEST_F(RawPeer, FramesOfEveryLengthFormReachTheProgram) {
    start(true);
    std::vector<uint8_t> expected;
    // These lengths cover the largest 7-bit length, both ends of the 16-bit form and the smallest
    // 64-bit length.
    for (size_t n : {125, 126, 65535, 65536}) {
        const std::vector<uint8_t> payload = test::test_bytes(n, static_cast<uint32_t>(n));
        raw_send(frame(kWsBinary, payload, false));
        append(expected, payload);
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(test::recv_bytes(program_, got, expected.size()));
    EXPECT_EQ(got, expected);
}

TEST_F(RawPeer, ProgramBytesTravelInMaskedBinaryFramesOfAtMost16KiB) {
    start(true);
    const std::vector<uint8_t> data = test::test_bytes(100000, 5);
    // 100,000 bytes must be split across several frames of at most kWsLocalChunk bytes each.
    ASSERT_TRUE(test::send_bytes(program_, data.data(), data.size()));
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
        RawFrame f;
        ASSERT_TRUE(test::read_raw_frame(raw_, f));
        EXPECT_EQ(f.opcode, kWsBinary);
        EXPECT_TRUE(f.fin);
        // A client bridge masks every frame it sends.
        EXPECT_TRUE(f.masked);
        EXPECT_LE(f.payload.size(), kWsLocalChunk);
        append(got, f.payload);
    }
    EXPECT_EQ(got, data);
}

TEST_F(RawPeer, ServerSideFramesAreNotMasked) {
    // Here the bridge plays the server side, so its frames go unmasked.
    start(false);
    ASSERT_TRUE(test::send_text(program_, "plain"));
    RawFrame f;
    ASSERT_TRUE(test::read_raw_frame(raw_, f));
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.payload, bytes_of("plain"));
}

TEST_F(RawPeer, BytesThatCameWithTheUpgradeAreDeliveredFirst) {
    std::vector<uint8_t> pending = frame(kWsBinary, bytes_of("early "), false);
    const std::vector<uint8_t> second = frame(kWsBinary, bytes_of("bird"), false);
    // The first 3 of the second frame's 6 bytes are its 2-byte header and "b". The bridge must
    // join them with the 3 bytes sent later over the socket.
    pending.insert(pending.end(), second.begin(), second.begin() + 3);  // a frame cut short
    start(true, pending);
    raw_send(std::vector<uint8_t>(second.begin() + 3, second.end()));
    std::vector<uint8_t> got;
    // Ten bytes are "early " (6) and "bird" (4), in order.
    ASSERT_TRUE(test::recv_bytes(program_, got, 10));
    EXPECT_EQ(got, bytes_of("early bird"));
}

TEST_F(RawPeer, AFrameAboveTheLimitEndsTheTunnel) {
    start(true);
    // One frame of exactly the limit passes.
    std::vector<uint8_t> big = long_header(kWsBinary, kWsMaxFrame);
    big.resize(big.size() + kWsMaxFrame, 3);
    raw_send(big);
    std::vector<uint8_t> got;
    ASSERT_TRUE(test::recv_bytes(program_, got, kWsMaxFrame));

    raw_send(long_header(kWsBinary, kWsMaxFrame + 1));
    // A header announcing a frame over the limit closes the program end.
    EXPECT_TRUE(test::wait_closed(program_));
    // The bridge ends at once, without a close frame.
    for (const RawFrame& f : raw_frames_until_closed()) EXPECT_NE(f.opcode, kWsClose);
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST_F(RawPeer, ATextFrameEndsTheTunnel) {
    start(false);
    // The frame is masked, as a client's would be, so only its text opcode is wrong.
    raw_send(frame(1, bytes_of("text"), true));
    EXPECT_TRUE(test::wait_closed(program_));
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST_F(RawPeer, PingsAreAnsweredWithTheirPayload) {
    start(true);
    raw_send(frame(kWsPing, bytes_of("echo me"), false));
    RawFrame f;
    ASSERT_TRUE(test::read_raw_frame(raw_, f));
    EXPECT_EQ(f.opcode, kWsPong);
    // Being a client, the bridge masks its pong.
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, bytes_of("echo me"));
}

TEST_F(RawPeer, ProgramCloseSendsItsDataThenACloseFrame) {
    start(true);
    ASSERT_TRUE(test::send_text(program_, "goodbye"));
    close_socket(program_);
    program_ = kInvalidSocket;
    // The bridge does not wait for the peer's close reply.
    const std::vector<RawFrame> frames = raw_frames_until_closed();
    std::vector<uint8_t> data;
    // Every frame but the last carries data, and together they hold exactly what the program sent.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, kWsBinary);
        append(data, frames[i].payload);
    }
    EXPECT_EQ(data, bytes_of("goodbye"));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, kWsClose);
    EXPECT_TRUE(frames.back().payload.empty());
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST_F(RawPeer, PeerCloseDeliversWhatCameBeforeAndAnswers) {
    start(true);
    std::vector<uint8_t> wire = frame(kWsBinary, bytes_of("all of "), false);
    append(wire, frame(kWsBinary, bytes_of("this"), false));
    append(wire, frame(kWsClose, {}, false));
    // Two data frames and a close go in one write, so the bridge must deliver the data before it
    // ends the program side.
    raw_send(wire);
    std::vector<uint8_t> got;
    EXPECT_TRUE(test::recv_until_closed(program_, got));
    EXPECT_EQ(got, bytes_of("all of this"));
    const std::vector<RawFrame> frames = raw_frames_until_closed();
    ASSERT_FALSE(frames.empty());
    // The bridge answers the peer's close with a close of its own before dropping the connection.
    EXPECT_EQ(frames.back().opcode, kWsClose);
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST_F(RawPeer, AnIdleClientPings) {
    WsTimings timings;
    // After 100 ms with no traffic a client should ping; polling every 20 ms keeps the delay close
    // to that.
    timings.ping_after_us = 100'000;
    timings.client_poll_ms = 20;
    // Taken before the bridge starts, so the elapsed time can only exceed the bridge's own idle
    // time.
    const int64_t start_us = now_us();
    start(true, {}, timings);
    RawFrame f;
    ASSERT_TRUE(test::read_raw_frame(raw_, f));
    EXPECT_EQ(f.opcode, kWsPing);
    EXPECT_TRUE(f.masked);
    EXPECT_TRUE(f.payload.empty());
    EXPECT_GE(now_us() - start_us, 100'000);
}

TEST_F(RawPeer, ACloseThatCannotBeWrittenEndsTheBridgeAfterTheWait) {
    WsTimings timings;
    timings.close_wait_us = 300'000;
    timings.client_poll_ms = 50;
    start(true, {}, timings);
    // Fill every buffer between the program and the raw peer, which reads nothing.
    const std::vector<uint8_t> chunk(65536, 0x5a);
    size_t written = 0;
    // The 512 MiB cap keeps the loop finite. Normally it ends sooner, when no byte can be written
    // for a second.
    while (written < (512u << 20)) {
        const int n = send_some(program_, chunk.data(), chunk.size());
        ASSERT_GE(n, 0);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        // No writable space within a second means the socket buffers and the bridge's queue are
        // all full.
        if (poll_socket(program_, false, true, 1000) == 0) break;  // the bridge stopped taking bytes
    }
    // The bridge cannot write a close reply behind the queued data, so it must give up after
    // close_wait_us.
    raw_send(frame(kWsClose, {}, false));
    EXPECT_TRUE(test::wait_no_bridges());
    // The queued data and the close reply were dropped when the wait ran out.
    size_t delivered = 0;
    // Only binary frames reached the peer: neither the close reply nor all of the written data got
    // through.
    for (const RawFrame& f : raw_frames_until_closed()) {
        EXPECT_EQ(f.opcode, kWsBinary);
        delivered += f.payload.size();
    }
    EXPECT_LT(delivered, written);
}

// A bridge whose masking key cannot be drawn ends its tunnel, not the process.
TEST_F(RawPeer, AFailureInsideTheBridgeEndsOnlyTheTunnel) {
    start(true);
    // From here on every random draw fails, so the mask key for the next frame cannot be made.
    tls::testing::fail_random_draws(true);
    const bool sent = test::send_text(program_, "cannot be masked");
    const bool closed = test::wait_closed(program_);
    // Results go into plain variables, not ASSERTs, so this reset always runs before anything
    // could return from the test.
    tls::testing::fail_random_draws(false);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(closed);
    // The bridge closes its network side as well as the program end.
    EXPECT_TRUE(test::wait_closed(raw_));
    EXPECT_TRUE(test::wait_no_bridges());
}

// The server side of the upgrade on a plain connection.
class ServerUpgrade : public ::testing::Test {
protected:
    // Sends request from the client end; runs accept_websocket on the other.
    Socket run(const std::string& request, std::string& peer, std::string& error, std::string& reply_header) {
        Socket result = kInvalidSocket;
        // accept_websocket runs on its own thread because it blocks reading the request that this
        // thread sends.
        std::thread server([&] { result = accept_websocket(tcp_.take_server(), peer, error); });
        EXPECT_TRUE(test::send_text(tcp_.client, request));
        TunnelLink link;
        link.socket = tcp_.client;
        std::vector<uint8_t> rest;
        // The deadline is an absolute time in microseconds, kGenerousMs from now.
        EXPECT_TRUE(read_http_header(link, reply_header, rest, now_us() + int64_t{kGenerousMs} * 1000));
        // Joined after the reply has been read, so result, peer and error are complete.
        server.join();
        return result;
    }
    test::TcpPair tcp_;
};

// By default this key, Host and "Upgrade: WebSocket" in mixed case are sent. An empty key leaves
// the key header out, and extra lines go before the blank line.
std::string upgrade_request(const std::string& path, const std::string& extra = "",
                            const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    return "GET " + path + " HTTP/1.1\r\nHost: relay\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n" +
           (key.empty() ? "" : "Sec-WebSocket-Key: " + key + "\r\n") + extra + "\r\n";
}

TEST_F(ServerUpgrade, AcceptsTheEndpointAndBridges) {
    ASSERT_TRUE(test::wait_no_bridges());
    std::string peer = "10.0.0.9:5555", error, reply;
    // A path with a query string is still the endpoint. An X-Real-IP header replaces the peer that
    // was passed in.
    Socket program = run(upgrade_request("/ws-connect?x=1", "X-Real-IP: fd00::17\r\n"), peer, error, reply);
    ASSERT_NE(program, kInvalidSocket) << error;
    EXPECT_EQ(http_status_line(reply), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(http_header(reply, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The IPv6 value is bracketed and gets port 0, since the header carries no port.
    EXPECT_EQ(peer, "[fd00::17]:0");

    // The frame is masked, as a client's must be when sent to the server side.
    const std::vector<uint8_t> f = frame(kWsBinary, bytes_of("through"), true);
    ASSERT_TRUE(test::send_bytes(tcp_.client, f.data(), f.size()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(test::recv_bytes(program, got, 7));
    EXPECT_EQ(got, bytes_of("through"));
    close_socket(program);
    EXPECT_TRUE(test::wait_no_bridges());
}

TEST_F(ServerUpgrade, RealIpHeaderOnlyWhenWellFormed) {
    struct Case {
        std::string value, peer;
    };
    // An address with a letter in it is ignored and the peer stays as passed in. The length limit
    // falls between 45 and 46 characters, and 45 digits pass with ":0" appended.
    const Case cases[] = {{"192.168.1.7", "192.168.1.7:0"},
                          {"192.168.1.g", "orig"},
                          {std::string(46, '1'), "orig"},
                          {std::string(45, '1'), std::string(45, '1') + ":0"}};
    for (const Case& c : cases) {
        test::TcpPair tcp;
        std::string peer = "orig", error, reply;
        Socket result = kInvalidSocket;
        std::thread server([&] { result = accept_websocket(tcp.take_server(), peer, error); });
        EXPECT_TRUE(test::send_text(tcp.client, upgrade_request("/ws-connect", "X-Real-IP: " + c.value + "\r\n")));
        server.join();
        EXPECT_NE(result, kInvalidSocket) << error;
        EXPECT_EQ(peer, c.peer) << c.value;
        close_socket(result);
    }
}

TEST_F(ServerUpgrade, RefusesWhatIsNotAnUpgradeToTheEndpoint) {
    // Refused in turn: a path that only starts with /ws-connect, another path, no key, no Upgrade
    // header, and a POST.
    const std::string requests[] = {
        upgrade_request("/ws-connectx"),
        upgrade_request("/other"),
        upgrade_request("/ws-connect", "", ""),
        "GET /ws-connect HTTP/1.1\r\nHost: relay\r\nSec-WebSocket-Key: abc\r\n\r\n",
        "POST /ws-connect HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
    };
    for (const std::string& request : requests) {
        test::TcpPair tcp;
        std::string peer = "p", error;
        Socket result = kInvalidSocket;
        std::thread server([&] { result = accept_websocket(tcp.take_server(), peer, error); });
        EXPECT_TRUE(test::send_text(tcp.client, request));
        std::vector<uint8_t> reply;
        EXPECT_TRUE(test::recv_until_closed(tcp.client, reply));
        server.join();
        EXPECT_EQ(result, kInvalidSocket) << request;
        EXPECT_EQ(error, "not a WebSocket request");
        // Every refusal gets this same empty 400 reply before the connection is closed.
        EXPECT_EQ(std::string(reply.begin(), reply.end()),
                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

TEST_F(ServerUpgrade, AClientThatLeavesBeforeItsRequest) {
    std::string peer, error;
    Socket result = kInvalidSocket;
    std::thread server([&] { result = accept_websocket(tcp_.take_server(), peer, error); });
    // Only part of the request line is sent before the client end is closed.
    test::send_text(tcp_.client, "GET /ws-con");
    close_socket(tcp_.take_client());
    server.join();
    EXPECT_EQ(result, kInvalidSocket);
    // A request cut off before its header ends counts as no request at all.
    EXPECT_EQ(error, "no HTTP request");
}

}  // namespace
}  // namespace remote
