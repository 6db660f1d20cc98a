#include "link/relay_table.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "link/stream_opener.h"
#include "transport/mutex.h"
#include "transport/socket.h"

namespace remote {

namespace {

struct RelayTable {
    Mutex mutex;  // guards servers, measuring and waiting
    std::condition_variable round_ended;
    std::map<std::string, std::map<std::string, RelayStat>> servers GUARDED_BY(mutex);
    std::set<std::string> measuring GUARDED_BY(mutex);        // servers whose round is under way
    std::map<std::string, size_t> waiting GUARDED_BY(mutex);  // rounds waiting for that one, per server
};

// Never destroyed: detached measuring threads may still use the table while
// the process exits.
RelayTable& table() {
    static RelayTable* instance = new RelayTable();
    return *instance;
}

// Waits (lock held on entry and exit) until no round for this server runs.
// False when keep_going turned false meanwhile.
bool wait_for_running_round(RelayTable& t, MutexLock& lock, const std::string& server,
                            const std::atomic<bool>* keep_going) REQUIRES(t.mutex) {
    while (t.measuring.count(server) != 0) {
        if (keep_going && !keep_going->load()) return false;
        ++t.waiting[server];
        // keep_going has no way to wake us: look at it now and then.
        if (keep_going) t.round_ended.wait_for(lock.unique_lock(), std::chrono::milliseconds(50));
        else t.round_ended.wait(lock.unique_lock());
        if (--t.waiting[server] == 0) t.waiting.erase(server);
    }
    return !keep_going || keep_going->load();
}

// Ends this server's round and wakes the calls waiting for it. (A function of
// its own, not a destructor's body: the lock analysis skips destructors.)
void end_round(RelayTable& t, const std::string& server) {
    {
        MutexLock lock(t.mutex);
        t.measuring.erase(server);
    }
    t.round_ended.notify_all();
}

int measure_once(const std::string& target) {
    int ms = probe_connect(target, 1500);
    if (ms < 0) return -1;
    return std::min(ms, kRelayUnreachable);
}

}  // namespace

std::vector<RelayEntry> read_relay_list(PayloadReader& reader) {
    std::vector<RelayEntry> entries;
    size_t count = std::min<size_t>(reader.get_u8(), kMaxRelays);
    for (size_t i = 0; i < count; ++i) {
        RelayEntry entry;
        entry.name = reader.get_string();
        entry.address = reader.get_string();
        entries.push_back(std::move(entry));
    }
    if (!reader.ok) return {};
    return entries;
}

std::vector<uint8_t> write_relay_rtts(const std::map<std::string, int>& rtts) {
    PayloadWriter writer;
    size_t count = std::min(rtts.size(), kMaxRelays);
    writer.put_u8(static_cast<uint8_t>(count));
    size_t written = 0;
    for (const auto& [name, ms] : rtts) {
        if (written++ == count) break;
        writer.put_string(name);
        writer.put_u16(static_cast<uint16_t>(std::clamp(ms, 0, 65535)));
    }
    return writer.bytes;
}

std::map<std::string, int> measured_relays(const ServerEndpoint& server) {
    std::map<std::string, int> result;
    RelayTable& t = table();
    MutexLock lock(t.mutex);
    for (const auto& [name, stat] : t.servers[server.address]) {
        if (stat.rtt_ms >= 0) result[name] = stat.rtt_ms;
    }
    return result;
}

void update_relays(const ServerEndpoint& server, const std::vector<RelayEntry>& relays) {
    if (relays.empty()) return;
    RelayTable& t = table();
    MutexLock lock(t.mutex);
    auto& old = t.servers[server.address];
    std::map<std::string, RelayStat> fresh;
    for (const RelayEntry& entry : relays) {
        RelayStat stat;
        auto found = old.find(entry.name);
        if (found != old.end() && found->second.address == entry.address) {
            stat.rtt_ms = found->second.rtt_ms;
            stat.measured_at_us = found->second.measured_at_us;
        }
        stat.address = entry.address;
        fresh[entry.name] = stat;
    }
    old = std::move(fresh);
}

void probe_relays(const ServerEndpoint& server, int64_t max_age_s, const std::atomic<bool>* keep_going) {
    std::vector<std::pair<std::string, std::string>> work;
    RelayTable& t = table();
    {
        MutexLock lock(t.mutex);
        // One round per server at a time: a second caller waits for the
        // running one, then measures only what that round left stale, so it
        // never returns before the table holds measurements.
        if (!wait_for_running_round(t, lock, server.address, keep_going)) return;
        t.measuring.insert(server.address);
        const int64_t now = now_us();
        for (const auto& [name, stat] : t.servers[server.address]) {
            if (stat.rtt_ms < 0 || now - stat.measured_at_us > max_age_s * 1'000'000) {
                work.emplace_back(name, stat.address.empty() ? server.address : stat.address);
            }
        }
    }
    struct RoundEnd {
        RelayTable& t;
        const std::string& server;
        ~RoundEnd() { end_round(t, server); }
    } round_end{t, server.address};
    for (const auto& [name, target] : work) {
        if (keep_going && !keep_going->load()) return;
        int result = measure_once(target);
        if (result < 0) {
            result = kRelayUnreachable;
        } else {
            int second = measure_once(target);
            if (second >= 0 && second < result) result = second;
        }
        MutexLock lock(t.mutex);
        RelayStat& stat = t.servers[server.address][name];
        stat.rtt_ms = result;
        stat.measured_at_us = now_us();
    }
}

void probe_relays_async(const ServerEndpoint& server) {
    try {
        std::thread([server] {
            try {
                probe_relays(server, 21600);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread could be started: the relays stay unmeasured for now.
    }
}

std::map<std::string, RelayStat> relay_stats(const ServerEndpoint& server) {
    RelayTable& t = table();
    MutexLock lock(t.mutex);
    return t.servers[server.address];
}

size_t relay_rounds_waiting(const ServerEndpoint& server) {
    RelayTable& t = table();
    MutexLock lock(t.mutex);
    auto found = t.waiting.find(server.address);
    return found == t.waiting.end() ? 0 : found->second;
}

void set_relay_stat(const ServerEndpoint& server, const std::string& name, const RelayStat& stat) {
    RelayTable& t = table();
    MutexLock lock(t.mutex);
    t.servers[server.address][name] = stat;
}

}  // namespace remote
