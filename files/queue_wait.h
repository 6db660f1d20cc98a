// Back-pressure for the file senders: a sender adds a piece only while at
// most a limit of bytes waits in the connection's queue, so that a large
// transfer keeps memory bounded and other messages (input, pings) still get
// through.
#pragma once

#include <cstdint>

#include "transport/connection.h"

namespace remote {

// Waits while more than limit bytes are queued on the connection, until the
// connection ends or give_up() returns true. The connection wakes the
// sender as soon as its I/O thread has written enough.
template <class GiveUp>
void wait_for_queue_room(Connection& connection, int64_t limit, GiveUp give_up) {
    connection.wait_for_room(limit, 0, [&] { return give_up(); });
}

}  // namespace remote
