/*
 * Checks the wire format in isolation. It covers the 16-byte frame header ("RMED", version 1,
 * type, little-endian flags and length, a reserved word), the names of message types, and how
 * PayloadWriter encodes little-endian integers and length-prefixed strings cut at 65535 bytes on a
 * UTF-8 boundary. It also covers how PayloadReader fails: once ok is cleared, every later read
 * yields zero or empty. The preamble tests then run send_preamble and recv_preamble over a real
 * loopback TCP pair. They check the 64 KiB limit, that a refused payload is left unread, and that
 * a single deadline covers both header and payload.
 */
#include "transport/frame.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/socket.h"

namespace remote {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads only the first sizeof h bytes, so a longer stream yields its first header.
FrameHeader header_of(const Bytes& bytes) {
    FrameHeader h{};
    std::memcpy(h.bytes(), bytes.data(), sizeof h);
    return h;
}

Bytes bytes_of(const FrameHeader& h) { return Bytes(h.bytes(), h.bytes() + sizeof h); }

TEST(MessageTypeName, NamesAndUnknownNumbers) {
    const struct {
        int type;
        const char* name;
    } cases[] = {
        {1, "HostHello"},   {2, "Auth"},         {10, "Bye"},          {30, "CursorShape"}, {44, "ShellClose"},
        {45, "Notice"},     {46, "?"},           {47, "?"},            {48, "?"},           {49, "?"},
        {50, "RelayRtt"},   {51, "RelayHello"},  {55, "RelayEnded"},   {56, "LinkStart"},   {62, "SessionStop"},
        {63, "SessionNotice"}, {64, "RelayDrop"}, {0, "?"},            {65, "?"},           {66, "?"},
        {255, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(message_type_name(static_cast<uint8_t>(c.type)), c.name) << "type " << c.type;
    }
    EXPECT_STREQ(message_type_name(MessageType::LanUsage), "?");
    EXPECT_STREQ(message_type_name(MessageType::FileDone), "FileDone");
}

TEST(MessageTypeName, EveryNamedNumberHasItsOwnName) {
    std::vector<std::string> seen;
    // Numbers 1 to 64 without the four gaps 46-49 leave 60, and each name must be different from
    // all the names before it.
    for (int t = 1; t <= 64; ++t) {
        const std::string name = message_type_name(static_cast<uint8_t>(t));
        if (t >= 46 && t <= 49) continue;
        EXPECT_NE(name, "?") << t;
        for (const auto& other : seen) EXPECT_NE(name, other) << t;
        seen.push_back(name);
    }
    EXPECT_EQ(seen.size(), 60u);
}

TEST(FrameHeader, WireLayoutIsLittleEndian) {
    const Bytes got = bytes_of(make_frame_header(8, 0x1234, 0x01020304));
    // 0x1234 is stored as 34 12 and 0x01020304 as 04 03 02 01; version 1 follows the magic, and
    // the reserved word is zero.
    const Bytes want = {'R', 'M', 'E', 'D', 1, 8, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(got, want);
}

TEST(FrameHeader, EmptyPayloadFrameAndTheNextOneBackToBack) {
    // Two frames on one stream: a Ping with no payload, then a Bye with three bytes.
    Bytes stream = bytes_of(make_frame_header(MessageType::Ping, 0, 0));
    const Bytes second = bytes_of(make_frame_header(MessageType::Bye, 7, 3));
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {'a', 'b', 'c'});

    std::string error;
    FrameInfo info;
    ASSERT_TRUE(parse_frame_header(header_of(stream), info, error)) << error;
    EXPECT_EQ(info.type, 8);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.length, 0u);

    FrameHeader next{};
    // The second header begins right after the first frame's payload: 16 + 0 bytes in.
    std::memcpy(next.bytes(), stream.data() + 16 + info.length, 16);
    ASSERT_TRUE(parse_frame_header(next, info, error)) << error;
    EXPECT_EQ(info.type, 10);
    EXPECT_EQ(info.flags, 7);
    EXPECT_EQ(info.length, 3u);
    // Two headers and three payload bytes: 16 + 16 + 3.
    EXPECT_EQ(stream.size(), 32u + 3u);
}

TEST(FrameHeader, BadMagicInAnyByteIsRefusedBeforeTheVersion) {
    for (int i = 0; i < 4; ++i) {
        Bytes b = bytes_of(make_frame_header(1, 0, 0));
        // Xor with 0x20 changes the case of an ASCII letter, so "RMED" becomes, say, "rMED".
        b[i] ^= 0x20;
        b[4] = 0;  // a bad version too: the magic is reported first
        std::string error;
        FrameInfo info;
        EXPECT_FALSE(parse_frame_header(header_of(b), info, error));
        EXPECT_EQ(error, "not an RMED stream") << "byte " << i;
    }
}

TEST(FrameHeader, UnsupportedVersion) {
    for (int version : {0, 2, 255}) {
        Bytes b = bytes_of(make_frame_header(1, 0, 0));
        // The version is byte 4.
        b[4] = static_cast<uint8_t>(version);
        std::string error;
        FrameInfo info;
        EXPECT_FALSE(parse_frame_header(header_of(b), info, error));
        EXPECT_EQ(error, "unsupported RMED framing " + std::to_string(version));
    }
}

TEST(FrameHeader, LengthLimitIsSixteenMiBInclusive) {
    std::string error = "untouched";
    FrameInfo info;
    // 16777216 is accepted, and on success the error string is left as it was.
    EXPECT_TRUE(parse_frame_header(make_frame_header(4, 3, 16777216), info, error));
    EXPECT_EQ(info.length, 16777216u);
    EXPECT_EQ(error, "untouched");

    FrameInfo refused;
    EXPECT_FALSE(parse_frame_header(make_frame_header(4, 3, 16777217), refused, error));
    EXPECT_EQ(error, "RMED payload too large");
    // The fields are filled even though the length is refused.
    EXPECT_EQ(refused.type, 4);
    EXPECT_EQ(refused.flags, 3);
    EXPECT_EQ(refused.length, 16777217u);

    // The largest 32-bit length is refused the same way.
    EXPECT_FALSE(parse_frame_header(make_frame_header(4, 3, 0xFFFFFFFF), refused, error));
    EXPECT_EQ(error, "RMED payload too large");
}

TEST(FrameHeader, ReservedWordIsIgnored) {
    Bytes b = bytes_of(make_frame_header(5, 0, 9));
    // Bytes 12-15 are the reserved word; changing them does not affect parsing.
    b[12] = 0xDE;
    b[15] = 0xAD;
    std::string error;
    FrameInfo info;
    EXPECT_TRUE(parse_frame_header(header_of(b), info, error)) << error;
    EXPECT_EQ(info.length, 9u);
}

TEST(PayloadWriter, IntegersAreLittleEndianAndU64IsLowWordFirst) {
    PayloadWriter w;
    w.put_u8(0xAB).put_u16(0x0102).put_u32(0x03040506).put_u64(0x0102030405060708ull);
    // 0xAB, then 0x0102 as 02 01, 0x03040506 as 06 05 04 03, and the 64-bit value as 08 down to
    // 01, which is 15 bytes in all.
    const Bytes want = {0xAB, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(w.bytes, want);

    PayloadReader r(w.bytes);
    EXPECT_EQ(r.get_u8(), 0xAB);
    EXPECT_EQ(r.get_u16(), 0x0102);
    EXPECT_EQ(r.get_u32(), 0x03040506u);
    EXPECT_EQ(r.get_u64(), 0x0102030405060708ull);
    EXPECT_TRUE(r.ok);
    // All bytes were used, so pos has reached size.
    EXPECT_EQ(r.pos, r.size);
}

TEST(PayloadWriter, SignedValuesTravelAsTwosComplement) {
    PayloadWriter w;
    // Signed values are cast to the unsigned writers and cast back after reading.
    w.put_u16(static_cast<uint16_t>(int16_t{-2})).put_u32(static_cast<uint32_t>(int32_t{-70000}));
    w.put_u64(static_cast<uint64_t>(int64_t{-5}));
    PayloadReader r(w.bytes);
    EXPECT_EQ(static_cast<int16_t>(r.get_u16()), -2);
    EXPECT_EQ(static_cast<int32_t>(r.get_u32()), -70000);
    EXPECT_EQ(static_cast<int64_t>(r.get_u64()), -5);
    EXPECT_TRUE(r.ok);
}

TEST(PayloadWriter, StringsAndRawBytes) {
    PayloadWriter w;
    // Each string is written as a 2-byte count followed by its bytes; "héllo" is 6 bytes because é
    // takes two in UTF-8.
    w.put_string("héllo").put_string("").put_bytes("xyz", 3);
    PayloadReader r(w.bytes);
    EXPECT_EQ(r.get_string(), "héllo");
    EXPECT_EQ(r.get_string(), "");
    char raw[3];
    EXPECT_TRUE(r.get_bytes(raw, 3));
    EXPECT_EQ(std::string(raw, 3), "xyz");
    EXPECT_TRUE(r.ok);
}

TEST(PayloadWriter, LongAsciiStringIsCutAt65535) {
    std::string text(70000, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    PayloadWriter w;
    w.put_string(text);
    // The count saturates at 0xFFFF and only 65535 bytes follow it.
    ASSERT_EQ(w.bytes.size(), 2u + 65535u);
    EXPECT_EQ(w.bytes[0], 0xFF);
    EXPECT_EQ(w.bytes[1], 0xFF);
    PayloadReader r(w.bytes);
    EXPECT_EQ(r.get_string(), text.substr(0, 65535));
    EXPECT_TRUE(r.ok);
}

TEST(PayloadWriter, LongStringIsNeverCutInsideACharacter) {
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
    const std::string e_acute = "\xC3\xA9";       // 2 bytes
    const struct {
        size_t ascii;
        std::string tail;
        size_t expected;
    } cases[] = {
        {65532, euro, 65535},     // ends exactly at the limit
        {65533, euro, 65533},     // sequence would end one byte past the limit
        {65534, euro, 65534},     // only the lead byte would fit
        {65534, e_acute, 65534},  // two-byte sequence straddles
        {65533, e_acute, 65535},  // two-byte sequence fits
        {65532, face, 65532},     // four-byte sequence straddles
        {65531, face, 65535},     // four-byte sequence fits
        {65535, euro, 65535},     // sequence starts after the limit
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.ascii, 'x') + c.tail + std::string(10, 'y');
        PayloadWriter w;
        w.put_string(text);
        PayloadReader r(w.bytes);
        const std::string got = r.get_string();
        EXPECT_EQ(got.size(), c.expected) << c.ascii << " + " << c.tail.size();
        EXPECT_EQ(got, text.substr(0, c.expected));
    }
}

TEST(PayloadWriter, CutOfMalformedUtf8StaysWithinTheLimit) {
    // A run of continuation bytes is no character; the cut falls at the limit.
    const std::string text = std::string(65530, 'x') + std::string(20, '\x80');
    PayloadWriter w;
    w.put_string(text);
    // The continuation bytes give no boundary to back up to, so the text is cut right at 65535
    // bytes.
    EXPECT_EQ(w.bytes.size(), 2u + 65535u);
}

TEST(Utf8Cut, ShortTextsAreKeptWhole) {
    EXPECT_EQ(utf8_cut("", 0), 0u);
    EXPECT_EQ(utf8_cut("abc", 3), 3u);
    // The 3-byte euro sign does not fit into 3 with "ab" in front, so only 2 bytes are kept.
    EXPECT_EQ(utf8_cut("ab\xE2\x82\xAC", 3), 2u);
    EXPECT_EQ(utf8_cut("\xE2\x82\xAC", 2), 0u);
}

TEST(PayloadReader, ShortU64KeepsTheLowHalfAndClearsOk) {
    const Bytes six = {1, 2, 3, 4, 5, 6};
    PayloadReader r(six);
    // Four bytes make the low half, and the missing high half clears ok.
    EXPECT_EQ(r.get_u64(), 0x04030201ull);
    EXPECT_FALSE(r.ok);
    // Once cleared, every read is zero or empty even where bytes remain.
    EXPECT_EQ(r.get_u8(), 0);
    EXPECT_EQ(r.get_u16(), 0);
    EXPECT_EQ(r.get_string(), "");
    // take(0) returns null once ok is cleared, even though it asks for nothing.
    EXPECT_EQ(r.take(0), nullptr);
    EXPECT_FALSE(r.ok);

    const Bytes three = {1, 2, 3};
    PayloadReader short_reader(three);
    // With only 3 bytes, not even the low half can be read, and the result is 0.
    EXPECT_EQ(short_reader.get_u64(), 0u);
    EXPECT_FALSE(short_reader.ok);
}

TEST(PayloadReader, StringShorterThanItsCount) {
    const Bytes b = {0x05, 0x00, 0x41, 0x42};
    PayloadReader r(b);
    // The count claims 5 bytes and only 2 follow.
    EXPECT_EQ(r.get_string(), "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.pos, 2u);  // the count stays consumed

    const Bytes empty = {0x00, 0x00};
    PayloadReader e(empty);
    EXPECT_EQ(e.get_string(), "");
    EXPECT_TRUE(e.ok);

    const Bytes one = {0x01};
    PayloadReader o(one);
    // A single byte is too short to be a 2-byte count.
    EXPECT_EQ(o.get_string(), "");
    EXPECT_FALSE(o.ok);
}

TEST(PayloadReader, GetBytesAndTakeNeverReadPastTheEnd) {
    const Bytes b = {9, 8, 7};
    PayloadReader r(b);
    char dest[4] = {'-', '-', '-', '-'};
    // get_bytes copies all or nothing: dest is unchanged and pos stays at 0.
    EXPECT_FALSE(r.get_bytes(dest, 4));
    EXPECT_EQ(std::string(dest, 4), "----");  // nothing copied
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.pos, 0u);

    PayloadReader t(b);
    const uint8_t* p = t.take(2);
    ASSERT_NE(p, nullptr);
    // take returns a pointer into the reader's source bytes.
    EXPECT_EQ(p, b.data());  // in place, no copy
    // Only one byte is left after the first take, so asking for two fails.
    EXPECT_EQ(t.take(2), nullptr);
    EXPECT_FALSE(t.ok);

    PayloadReader huge(b);
    EXPECT_EQ(huge.take(SIZE_MAX), nullptr);  // no wrap-around of the bound check
    EXPECT_FALSE(huge.ok);
}

TEST(PayloadReader, LeftoverBytesAreNoError) {
    const Bytes b = {1, 0, 2, 3};
    PayloadReader r(b);
    EXPECT_EQ(r.get_u16(), 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 2u);
}

// ---- preamble over real TCP on loopback ----

class PreambleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error, peer;
        ASSERT_TRUE(listener_.listen("127.0.0.1", 0, error)) << error;
        client_ = connect_tcp("127.0.0.1:" + std::to_string(listener_.port), 0, peer, error, 5000);
        ASSERT_NE(client_, kInvalidSocket) << error;
        server_ = listener_.accept(peer, error);
        ASSERT_NE(server_, kInvalidSocket) << error;
        ASSERT_TRUE(set_nonblocking(server_, true));
    }
    void TearDown() override {
        close_socket(client_);
        close_socket(server_);
    }
    void send_raw(const Bytes& b) { ASSERT_TRUE(send_all(client_, b.data(), b.size(), 5000)); }

    Listener listener_;
    Socket client_ = kInvalidSocket;
    Socket server_ = kInvalidSocket;
};

TEST_F(PreambleTest, RoundTrip) {
    PayloadWriter w;
    w.put_string("123456789").put_u32(42);
    ASSERT_TRUE(send_preamble(client_, MessageType::Join, w.bytes, 5000));
    Message m;
    // Flags are preset to 99 to show that recv_preamble overwrites them with the received 0.
    m.flags = 99;
    std::string error;
    ASSERT_TRUE(recv_preamble(server_, m, 5000, error)) << error;
    EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::Join));
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.payload, w.bytes);
}

TEST_F(PreambleTest, EmptyPayload) {
    ASSERT_TRUE(send_preamble(client_, MessageType::Joined, {}, 5000));
    Message m;
    // A preset payload is replaced, here by an empty one.
    m.payload = {1, 2, 3};
    std::string error;
    ASSERT_TRUE(recv_preamble(server_, m, 5000, error)) << error;
    EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::Joined));
    EXPECT_TRUE(m.payload.empty());
}

TEST_F(PreambleTest, PayloadOf64KiBIsReadAndOneMoreIsRefusedUnread) {
    Bytes big(65536);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    // A 64 KiB preamble may not fit into the socket buffers at once, so it is sent from another
    // thread while this one reads.
    std::thread sender([&] { EXPECT_TRUE(send_preamble(client_, 26, big, 10000)); });
    Message m;
    std::string error;
    EXPECT_TRUE(recv_preamble(server_, m, 10000, error)) << error;
    sender.join();
    EXPECT_EQ(m.payload, big);

    Bytes frame = bytes_of(make_frame_header(26, 0, 65537));
    // One payload byte follows the oversized header, so the test can tell whether recv_preamble
    // read past the header.
    frame.push_back(0x5A);  // first payload byte
    send_raw(frame);
    Message untouched;
    untouched.type = 77;
    EXPECT_FALSE(recv_preamble(server_, untouched, 5000, error));
    EXPECT_EQ(error, "preamble too large");
    // The refused message is left unchanged.
    EXPECT_EQ(untouched.type, 77);
    EXPECT_TRUE(untouched.payload.empty());
    // The payload was not read: its first byte is still waiting on the socket.
    uint8_t next = 0;
    ASSERT_TRUE(recv_all(server_, &next, 1, 5000, error)) << error;
    EXPECT_EQ(next, 0x5A);
}

TEST_F(PreambleTest, HeaderErrorsAreReported) {
    Bytes b = bytes_of(make_frame_header(1, 0, 0));
    b[0] = 'X';
    send_raw(b);
    Message m;
    std::string error;
    EXPECT_FALSE(recv_preamble(server_, m, 5000, error));
    EXPECT_EQ(error, "not an RMED stream");
}

TEST_F(PreambleTest, PeerClosingInsideTheHeader) {
    const Bytes header = bytes_of(make_frame_header(25, 0, 4));
    // Sends 10 of the 16 header bytes, then closes.
    send_raw(Bytes(header.begin(), header.begin() + 10));
    close_socket(client_);
    client_ = kInvalidSocket;
    Message m;
    std::string error;
    EXPECT_FALSE(recv_preamble(server_, m, 5000, error));
    EXPECT_EQ(error, "connection closed");
}

TEST_F(PreambleTest, SilentPeerTimesOut) {
    Message m;
    std::string error;
    const int64_t start = now_us();
    EXPECT_FALSE(recv_preamble(server_, m, 200, error));
    EXPECT_EQ(error, "timed out");
    // The read must not give up before the full 200 ms.
    EXPECT_GE(now_us() - start, 200'000);
}

TEST_F(PreambleTest, OneDeadlineCoversHeaderAndPayload) {
    // The header arrives late (after 1.5 s of a 2 s time-out) and the payload
    // never does: the read gives up at the 2 s deadline, not 2 s after the header.
    const Bytes header = bytes_of(make_frame_header(26, 0, 100));
    const int64_t start = now_us();
    std::thread slow_peer([&] {
        // Sends the header 1.5 s into the 2 s time-out and never sends the payload.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
        EXPECT_TRUE(send_all(client_, header.data(), header.size(), 5000));
    });
    Message m;
    std::string error;
    const bool ok = recv_preamble(server_, m, 2000, error);
    const int64_t elapsed = now_us() - start;
    slow_peer.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "timed out");
    // A fresh time-out for the payload would end at 3.5 s or later.
    EXPECT_LT(elapsed, 3'300'000);
    EXPECT_GE(elapsed, 2'000'000);
}

TEST_F(PreambleTest, OversizedPayloadIsNotSent) {
    const Bytes too_big(kMaxPayload + 1);
    // The refusal happens before any byte is written, as the next frame read shows.
    EXPECT_FALSE(send_preamble(client_, 25, too_big, 1000));
    // Nothing went out: the next frame on the stream is the one sent after.
    ASSERT_TRUE(send_preamble(client_, 25, {7}, 5000));
    Message m;
    std::string error;
    ASSERT_TRUE(recv_preamble(server_, m, 5000, error)) << error;
    EXPECT_EQ(m.payload, Bytes{7});
}

}  // namespace
}  // namespace remote
