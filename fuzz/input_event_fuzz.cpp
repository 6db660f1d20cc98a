// Input payload decoding; a decoded event must survive encoding unchanged.
#include <cstdint>
#include <cstdlib>

#include "transport/input_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    remote::InputEvent event;
    const bool valid = remote::decode_input_event(data, size, event);
    // Encoding never fails, whatever the record holds.
    const std::vector<uint8_t> wire = remote::encode_input_event(event);
    if (wire.empty()) std::abort();
    if (valid) {
        remote::InputEvent again;
        if (!remote::decode_input_event(wire, again)) std::abort();
        if (!(again == event)) std::abort();
        if (remote::encode_input_event(again) != wire) std::abort();
    }
    return 0;
}
