// The WebSocket frame parser fed arbitrary bytes, whole and in pieces: both
// ways must deliver the same data and reach the same end state, and nothing
// may read outside the buffers.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/websocket.h"

using remote::WsFrameState;

namespace {

// Parses until nothing moves, taking the program's bytes out whenever the
// parser holds back for them.
void drain(WsFrameState& state, std::vector<uint8_t>& delivered) {
    for (;;) {
        const size_t before = state.net_in.size();
        remote::ws_read_frames(state);
        delivered.insert(delivered.end(), state.to_local.begin(), state.to_local.end());
        state.to_local.clear();
        if (state.net_in.size() == before || state.protocol_error || state.close_received) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const uint8_t* wire = data + 1;
    const size_t wire_size = size - 1;

    WsFrameState whole;
    whole.close_sent = (control & 1) != 0;
    whole.net_in.assign(wire, wire + wire_size);
    std::vector<uint8_t> whole_data;
    drain(whole, whole_data);

    WsFrameState pieces;
    pieces.close_sent = whole.close_sent;
    std::vector<uint8_t> pieces_data;
    const size_t step = 1 + (control >> 1) % 97;
    for (size_t pos = 0; pos < wire_size; pos += step) {
        const size_t n = pos + step <= wire_size ? step : wire_size - pos;
        pieces.net_in.insert(pieces.net_in.end(), wire + pos, wire + pos + n);
        drain(pieces, pieces_data);
    }

    if (whole_data != pieces_data) std::abort();
    if (whole.protocol_error != pieces.protocol_error) std::abort();
    if (whole.close_received != pieces.close_received) std::abort();
    if (whole.ws_out != pieces.ws_out) std::abort();  // server side: pongs are not masked
    if (!whole.protocol_error && !whole.close_received && whole.net_in != pieces.net_in) std::abort();
    if (whole_data.size() > wire_size) std::abort();

    // Writing the delivered data as one frame and parsing it gives it back.
    if (!whole_data.empty()) {
        WsFrameState again;
        again.client = true;
        remote::ws_write_frame(again.net_in, remote::kWsBinary, whole_data.data(), whole_data.size(),
                               (control & 2) != 0);
        std::vector<uint8_t> round;
        drain(again, round);
        if (round != whole_data || !again.net_in.empty() || again.protocol_error) std::abort();
    }
    return 0;
}
