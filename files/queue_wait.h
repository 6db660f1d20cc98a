// Back-pressure for the file senders: a sender adds a piece only while at
// most a limit of bytes waits in the connection's queue, so that a large
// transfer keeps memory bounded and other messages (input, pings) still get
// through.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "transport/connection.h"

namespace remote {

// Waits while more than limit bytes are queued on the connection, until the
// connection ends or give_up() returns true. The naps start at 20 us, so a
// fast link never runs dry while the sender sleeps, and grow to 3 ms, so a
// slow link costs few wake-ups.
template <class GiveUp>
void wait_for_queue_room(const Connection& connection, int64_t limit, GiveUp give_up) {
    auto nap = std::chrono::microseconds(20);
    constexpr auto kLongestNap = std::chrono::microseconds(3000);
    while (connection.queued_bytes.load() > limit && !connection.closing.load() && !connection.closed.load()) {
        if (give_up()) return;
        std::this_thread::sleep_for(nap);
        nap = std::min<std::chrono::microseconds>(nap * 2, kLongestNap);
    }
}

}  // namespace remote
