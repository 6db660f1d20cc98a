// A port of the system's choice on 127.0.0.1, for a test's listener or
// responder to take.
#pragma once

#include <cstdint>

#include <sys/socket.h>

namespace remote::test {

// The port of a TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) socket on 127.0.0.1
// that nothing held a moment ago; 0, and a test failure, when there is none.
uint16_t free_loopback_port(int type = SOCK_STREAM);

}  // namespace remote::test
