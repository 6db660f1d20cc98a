// Message frames on a byte stream and the primitive payload encodings every
// message is built from, plus the preamble: one framed message written or read
// directly on a bare socket before any message connection exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/socket.h"

namespace remote {

// Message type numbers (one byte on the wire). The numbers 45 to 49, 51 to 55,
// 63 and 64 are reserved: nothing sends them or acts on them.
enum class MessageType : uint8_t {
    HostHello = 1,
    Auth = 2,
    AuthResult = 3,
    Video = 4,
    Input = 5,
    KeyframeRequest = 6,
    FrameAck = 7,
    Ping = 8,
    Pong = 9,
    Bye = 10,
    AuthChallenge = 11,
    AuthConfirm = 12,
    Pending = 13,
    Clipboard = 14,
    MonitorList = 15,
    SelectMonitor = 16,
    SetQuality = 17,
    ViewSize = 18,
    StreamInfo = 19,
    Register = 20,
    Registered = 21,
    ConnectRequest = 22,
    ConnectReply = 23,
    Incoming = 24,
    Join = 25,
    Joined = 26,
    Presence = 27,
    PresenceReply = 28,
    CursorMode = 29,
    CursorShape = 30,
    FileList = 31,
    FileListReply = 32,
    FileGet = 33,
    FilePut = 34,
    FileData = 35,
    FileEnd = 36,
    FileBegin = 37,
    FileCancel = 38,
    FileDone = 39,
    ShellOpen = 40,
    ShellInput = 41,
    ShellOutput = 42,
    ShellExit = 43,
    ShellClose = 44,
    Notice = 45,
    Reserved46 = 46,
    Reserved47 = 47,
    Reserved48 = 48,
    Reserved49 = 49,
    RelayRtt = 50,
    RelayHello = 51,
    RelayWelcome = 52,
    RelayBeat = 53,
    RelayStarted = 54,
    RelayEnded = 55,
    LinkStart = 56,
    LinkCode = 57,
    AccountQuery = 58,
    AccountInfo = 59,
    LanBegan = 60,
    LanEnded = 61,
    SessionStop = 62,
    SessionNotice = 63,
    RelayDrop = 64,
    LanUsage = 65,  // sent by the host's server link; its name lookup gives "?"
};

// Largest payload a frame may announce (16 MiB; this exact size is accepted).
inline constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;
// Largest payload a preamble may carry.
inline constexpr uint32_t kMaxPreamblePayload = 65536;
// Largest text put_string writes.
inline constexpr size_t kMaxStringBytes = 65535;

// Length of the longest prefix of text that has at most limit bytes and does
// not end inside a UTF-8 sequence (a sequence cut by limit is dropped whole).
size_t utf8_cut(std::string_view text, size_t limit);

// Static, zero-terminated name of a type number; "?" for 0, 46..49 and 65..255.
const char* message_type_name(uint8_t type);
inline const char* message_type_name(MessageType type) { return message_type_name(static_cast<uint8_t>(type)); }

// The 16-byte wire header in front of every message. Multi-byte fields are
// little-endian byte arrays, so the struct can be copied to and from the
// stream as it is, whatever the host's byte order.
struct FrameHeader {
    uint8_t magic[4];     // "RMED"
    uint8_t version;      // framing version, always 1
    uint8_t type;         // MessageType number
    uint8_t flags[2];     // 0 except for Video
    uint8_t length[4];    // payload bytes that follow the header
    uint8_t reserved[4];  // written as 0, ignored on reading

    const uint8_t* bytes() const { return magic; }
    uint8_t* bytes() { return magic; }
};
static_assert(sizeof(FrameHeader) == 16, "the frame header is 16 bytes on the wire");

// What a checked header announces.
struct FrameInfo {
    uint8_t type = 0;
    uint16_t flags = 0;
    uint32_t length = 0;
};

FrameHeader make_frame_header(uint8_t type, uint16_t flags, uint32_t length);
inline FrameHeader make_frame_header(MessageType type, uint16_t flags, uint32_t length) {
    return make_frame_header(static_cast<uint8_t>(type), flags, length);
}
// True when the header is acceptable. Errors: "not an RMED stream",
// "unsupported RMED framing <version>", "RMED payload too large". With version
// 1, info is filled even when the length is refused; error is untouched on success.
bool parse_frame_header(const FrameHeader& header, FrameInfo& info, std::string& error);

// One message in memory.
struct Message {
    uint8_t type = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
};

// Builds one payload. Integers are little-endian; a u64 is its low 32 bits then
// its high 32 bits; a string is a u16 byte count and that many UTF-8 bytes.
// Signed values go through the unsigned operations (two's complement).
class PayloadWriter {
public:
    PayloadWriter& put_u8(uint8_t value);
    PayloadWriter& put_u16(uint16_t value);
    PayloadWriter& put_u32(uint32_t value);
    PayloadWriter& put_u64(uint64_t value);
    // A text longer than 65535 bytes is cut at the last UTF-8 character
    // boundary at or before 65535 bytes.
    PayloadWriter& put_string(std::string_view text);
    PayloadWriter& put_bytes(const void* data, size_t count);

    std::vector<uint8_t> bytes;
};

// A cursor over a payload owned by someone else. A read that finds too few
// bytes clears ok for good and yields 0 or empty; nothing throws and nothing
// reads past size. Bytes left after the last field are no error.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size) : data(data), size(size) {}
    explicit PayloadReader(const std::vector<uint8_t>& payload) : data(payload.data()), size(payload.size()) {}

    // The next n bytes in place, or null when fewer are left.
    const uint8_t* take(size_t n);
    uint8_t get_u8();
    uint16_t get_u16();
    uint32_t get_u32();
    uint64_t get_u64();
    // Copies the next n bytes; false (copying nothing) when fewer are left.
    bool get_bytes(void* destination, size_t n);
    std::string get_string();

    size_t remaining() const { return size - pos; }

    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool ok = true;
};

// Sends one frame (flags 0) of type and payload on a connected, non-blocking
// socket under the time-out; true when every byte went out.
bool send_preamble(Socket s, uint8_t type, const std::vector<uint8_t>& payload, int timeout_ms);
inline bool send_preamble(Socket s, MessageType type, const std::vector<uint8_t>& payload, int timeout_ms) {
    return send_preamble(s, static_cast<uint8_t>(type), payload, timeout_ms);
}
// Reads one whole frame of at most 65,536 payload bytes. The time-out covers
// header and payload together.
bool recv_preamble(Socket s, Message& message, int timeout_ms, std::string& error);

}  // namespace remote
