#include "transport/frame.h"

#include <algorithm>
#include <cstring>

namespace remote {

namespace {

// Names of the type numbers 1 to 64, in order.
constexpr const char* kTypeNames[64] = {
    "HostHello",      "Auth",          "AuthResult",   "Video",         "Input",         "KeyframeRequest",
    "FrameAck",       "Ping",          "Pong",         "Bye",           "AuthChallenge", "AuthConfirm",
    "Pending",        "Clipboard",     "MonitorList",  "SelectMonitor", "SetQuality",    "ViewSize",
    "StreamInfo",     "Register",      "Registered",   "ConnectRequest", "ConnectReply", "Incoming",
    "Join",           "Joined",        "Presence",     "PresenceReply", "CursorMode",    "CursorShape",
    "FileList",       "FileListReply", "FileGet",      "FilePut",       "FileData",      "FileEnd",
    "FileBegin",      "FileCancel",    "FileDone",     "ShellOpen",     "ShellInput",    "ShellOutput",
    "ShellExit",      "ShellClose",    "Notice",       "?",             "?",             "?",
    "?",              "RelayRtt",      "RelayHello",   "RelayWelcome",  "RelayBeat",     "RelayStarted",
    "RelayEnded",     "LinkStart",     "LinkCode",     "AccountQuery",  "AccountInfo",   "LanBegan",
    "LanEnded",       "SessionStop",   "SessionNotice", "RelayDrop",
};

constexpr uint8_t kMagic[4] = {'R', 'M', 'E', 'D'};
constexpr uint8_t kFramingVersion = 1;

// Longest a UTF-8 sequence runs past its lead byte.
constexpr size_t kMaxContinuationBytes = 3;

}  // namespace

// Largest n <= limit such that text[0, n) does not end inside a UTF-8
// sequence. Only well-formed tails are backed over: a run of more than three
// continuation bytes is not a character anyway, and is cut at limit.
size_t utf8_cut(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t n = limit;
    size_t backed = 0;
    while (n > 0 && backed < kMaxContinuationBytes + 1 &&
           (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) {
        --n;
        ++backed;
    }
    if (backed == 0) return limit;
    // text[n] is now the byte that starts the sequence cut at limit (or a
    // stray byte): the sequence is dropped whole when it is a real lead byte
    // whose length reaches past limit.
    const uint8_t lead = static_cast<uint8_t>(text[n]);
    size_t length = 0;
    if ((lead & 0xE0) == 0xC0) length = 2;
    else if ((lead & 0xF0) == 0xE0) length = 3;
    else if ((lead & 0xF8) == 0xF0) length = 4;
    if (length == 0 || backed > kMaxContinuationBytes) return limit;
    return n + length <= limit ? limit : n;
}

const char* message_type_name(uint8_t type) {
    const uint8_t index = static_cast<uint8_t>(type - 1);
    if (index > 63) return "?";
    return kTypeNames[index];
}

FrameHeader make_frame_header(uint8_t type, uint16_t flags, uint32_t length) {
    FrameHeader header{};
    std::memcpy(header.magic, kMagic, 4);
    header.version = kFramingVersion;
    header.type = type;
    header.flags[0] = static_cast<uint8_t>(flags);
    header.flags[1] = static_cast<uint8_t>(flags >> 8);
    for (int i = 0; i < 4; ++i) header.length[i] = static_cast<uint8_t>(length >> (8 * i));
    return header;
}

bool parse_frame_header(const FrameHeader& header, FrameInfo& info, std::string& error) {
    if (std::memcmp(header.magic, kMagic, 4) != 0) {
        error = "not an RMED stream";
        return false;
    }
    if (header.version != kFramingVersion) {
        error = "unsupported RMED framing " + std::to_string(header.version);
        return false;
    }
    info.type = header.type;
    info.flags = static_cast<uint16_t>(header.flags[0] | (header.flags[1] << 8));
    info.length = static_cast<uint32_t>(header.length[0]) | (static_cast<uint32_t>(header.length[1]) << 8) |
                  (static_cast<uint32_t>(header.length[2]) << 16) | (static_cast<uint32_t>(header.length[3]) << 24);
    if (info.length > kMaxPayload) {
        error = "RMED payload too large";
        return false;
    }
    return true;
}

// ---- PayloadWriter ----

PayloadWriter& PayloadWriter::put_u8(uint8_t value) {
    bytes.push_back(value);
    return *this;
}

PayloadWriter& PayloadWriter::put_u16(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    bytes.insert(bytes.end(), b, b + 2);
    return *this;
}

PayloadWriter& PayloadWriter::put_u32(uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    bytes.insert(bytes.end(), b, b + 4);
    return *this;
}

PayloadWriter& PayloadWriter::put_u64(uint64_t value) {
    put_u32(static_cast<uint32_t>(value));
    return put_u32(static_cast<uint32_t>(value >> 32));
}

PayloadWriter& PayloadWriter::put_string(std::string_view text) {
    const size_t n = utf8_cut(text, kMaxStringBytes);
    put_u16(static_cast<uint16_t>(n));
    return put_bytes(text.data(), n);
}

PayloadWriter& PayloadWriter::put_bytes(const void* data, size_t count) {
    if (count == 0) return *this;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
    return *this;
}

// ---- PayloadReader ----

const uint8_t* PayloadReader::take(size_t n) {
    if (!ok || n > size - pos) {
        ok = false;
        return nullptr;
    }
    const uint8_t* p = data + pos;
    pos += n;
    return p;
}

uint8_t PayloadReader::get_u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
}

uint16_t PayloadReader::get_u16() {
    const uint8_t* p = take(2);
    return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
}

uint32_t PayloadReader::get_u32() {
    const uint8_t* p = take(4);
    if (!p) return 0;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t PayloadReader::get_u64() {
    const uint64_t low = get_u32();
    const uint64_t high = get_u32();
    return low | (high << 32);
}

bool PayloadReader::get_bytes(void* destination, size_t n) {
    const uint8_t* p = take(n);
    if (!p) return false;
    if (n > 0) std::memcpy(destination, p, n);
    return true;
}

std::string PayloadReader::get_string() {
    const uint16_t count = get_u16();
    if (!ok || count == 0) return {};
    const uint8_t* p = take(count);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), count);
}

// ---- preamble ----

bool send_preamble(Socket s, uint8_t type, const std::vector<uint8_t>& payload, int timeout_ms) {
    // A peer refuses anything longer; beyond 4 GiB the length field would wrap.
    if (payload.size() > kMaxPayload) return false;
    const FrameHeader header = make_frame_header(type, 0, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> buffer(sizeof(FrameHeader) + payload.size());
    std::memcpy(buffer.data(), header.bytes(), sizeof(FrameHeader));
    if (!payload.empty()) std::memcpy(buffer.data() + sizeof(FrameHeader), payload.data(), payload.size());
    return send_all(s, buffer.data(), buffer.size(), timeout_ms);
}

bool recv_preamble(Socket s, Message& message, int timeout_ms, std::string& error) {
    // One deadline for the whole message: a peer that trickles its bytes
    // cannot stretch the wait beyond the time-out.
    const int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
    FrameHeader header{};
    if (!recv_all(s, header.bytes(), sizeof header, timeout_ms, error)) return false;
    FrameInfo info;
    if (!parse_frame_header(header, info, error)) return false;
    if (info.length > kMaxPreamblePayload) {
        error = "preamble too large";
        return false;
    }
    message.type = info.type;
    message.flags = info.flags;
    message.payload.resize(info.length);
    if (info.length == 0) return true;
    // What is left of the time-out, rounded up to whole milliseconds; once it
    // is spent, recv_all still takes bytes that are already there.
    const int64_t left_us = std::max<int64_t>(0, deadline - now_us());
    const int left_ms = static_cast<int>(std::min<int64_t>((left_us + 999) / 1000, INT32_MAX));
    return recv_all(s, message.payload.data(), info.length, left_ms, error);
}

}  // namespace remote
