// The process-wide table of relays offered by each ID server and how long a
// TCP connect to each takes, plus the two wire lists that carry relays: the
// server's relay list and this side's round-trip list.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/server_link.h"
#include "transport/frame.h"

namespace remote {

// Most entries a relay list or a round-trip list carries.
inline constexpr size_t kMaxRelays = 32;
// Round-trip value of a relay that could not be reached.
inline constexpr int kRelayUnreachable = 65535;

// Reads a relay list (u8 count, then name and address strings) at the
// reader's position; at most 32 entries. A short list yields no entries.
std::vector<RelayEntry> read_relay_list(PayloadReader& reader);

// Encodes up to 32 entries (name order) as name and u16 milliseconds, the
// values clamped to 0..65535.
std::vector<uint8_t> write_relay_rtts(const std::map<std::string, int>& rtts);

// The measured relays of this server (including unreachable ones).
std::map<std::string, int> measured_relays(const ServerEndpoint& server);

// Replaces this server's relays; a relay listed again with the same address
// keeps its measurement. An empty list changes nothing.
void update_relays(const ServerEndpoint& server, const std::vector<RelayEntry>& relays);

// Measures the relays of this server that were never measured or whose
// measurement is older than max_age_s seconds; blocks up to 3 s per relay.
// keep_going, when given, is asked between relays; false ends the round.
// While a round for this server runs, another call waits for it to end (or
// for keep_going to turn false) and then measures what is still stale.
void probe_relays(const ServerEndpoint& server, int64_t max_age_s, const std::atomic<bool>* keep_going = nullptr);

// Runs probe_relays (maximum age 6 hours) on a detached thread.
void probe_relays_async(const ServerEndpoint& server);

// A copy of one server's entries (for tests and reports).
std::map<std::string, RelayStat> relay_stats(const ServerEndpoint& server);

// How many calls wait for this server's running round (for tests).
size_t relay_rounds_waiting(const ServerEndpoint& server);

// Stores a measurement as if made at measured_at_us (for tests).
void set_relay_stat(const ServerEndpoint& server, const std::string& name, const RelayStat& stat);

}  // namespace remote
