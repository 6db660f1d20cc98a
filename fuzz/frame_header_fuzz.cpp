// Frame header checks and a payload reader walked over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/frame.h"

using remote::FrameHeader;
using remote::FrameInfo;
using remote::PayloadReader;
using remote::PayloadWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than a header are skipped.
    if (size < sizeof(FrameHeader)) return 0;
    FrameHeader header;
    std::memcpy(header.bytes(), data, sizeof header);
    FrameInfo info;
    std::string error;
    const bool accepted = remote::parse_frame_header(header, info, error);
    // The parser must give a reason exactly when it refuses a header.
    if (accepted != error.empty()) std::abort();
    // Only headers with the version and magic that make_frame_header writes can be rebuilt byte
    // for byte. The comparison covers the first 12 bytes and leaves the reserved word out.
    if (header.version == 1 && std::memcmp(header.magic, "RMED", 4) == 0) {
        // Every field but the reserved word survives a rebuild.
        const FrameHeader again = remote::make_frame_header(info.type, info.flags, info.length);
        if (std::memcmp(again.bytes(), header.bytes(), 12) != 0) std::abort();
        // For such headers, the length limit alone decides whether the header is accepted.
        if (accepted != (info.length <= remote::kMaxPayload)) std::abort();
    }

    // Walk the rest with reads chosen by the header bytes. Whatever was read
    // successfully, written back with the writer, must give the same bytes.
    const uint8_t* payload = data + sizeof header;
    const size_t payload_size = size - sizeof header;
    PayloadReader reader(payload, payload_size);
    PayloadWriter writer;
    // Case 5 reads at most 255 bytes, because op is a byte, so this buffer is always large enough.
    static uint8_t scratch[65536];
    for (size_t step = 0; step < 256; ++step) {
        const size_t before = reader.pos;
        // The header bytes repeat every 16 steps. Adding step / 16 shifts the sequence on each
        // round, and the uint8_t sum wraps.
        const uint8_t op = header.bytes()[step % 16] + static_cast<uint8_t>(step / 16);
        switch (op % 7) {
            case 0: writer.put_u8(reader.get_u8()); break;
            case 1: writer.put_u16(reader.get_u16()); break;
            case 2: writer.put_u32(reader.get_u32()); break;
            case 3: writer.put_u64(reader.get_u64()); break;
            case 4: writer.put_string(reader.get_string()); break;
            case 5: {
                const size_t n = op;
                if (reader.get_bytes(scratch, n)) writer.put_bytes(scratch, n);
                break;
            }
            default: {
                // Here n is between 0 and 36.
                const size_t n = op / 7;
                const uint8_t* p = reader.take(n);
                if (p) {
                    // take must return a pointer into the payload at the position where this step
                    // started, not a copy.
                    if (p != payload + before) std::abort();
                    writer.put_bytes(p, n);
                }
                break;
            }
        }
        if (reader.pos > reader.size) std::abort();
        if (!reader.ok) {
            // Nothing after the first short read yields anything.
            if (reader.get_u32() != 0 || !reader.get_string().empty() || reader.take(0) != nullptr) std::abort();
            // This cuts off whatever the failing step wrote. The size check then shows that the
            // writer held exactly the bytes of every earlier successful read.
            writer.bytes.resize(std::min(writer.bytes.size(), before));
            if (writer.bytes.size() != before) std::abort();
            if (before > 0 && std::memcmp(writer.bytes.data(), payload, before) != 0) std::abort();
            return 0;
        }
        // Each successful read writes back the same number of bytes it consumed, so the writer's
        // length tracks the reader's position.
        if (writer.bytes.size() != reader.pos) std::abort();
    }
    // Finally, the consumed bytes must match the rewritten ones byte for byte.
    if (reader.pos > 0 && std::memcmp(writer.bytes.data(), payload, reader.pos) != 0) std::abort();
    return 0;
}
