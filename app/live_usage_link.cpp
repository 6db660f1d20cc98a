/*
 * Shares per-process usage among this user's processes over a local channel named from the folder.
 * The process that calls serve runs the channel; the others call report and connect as clients,
 * sending a 25-byte report whenever their state changed or they reconnected. The server keeps one
 * report per peer, drops it on disconnect, on an inactive report or on a notice, and broadcasts
 * the whole table whenever it changed. Each client keeps the last table it received, without its
 * own pid. All work happens in poll, which the public calls run and which spaces failed starts or
 * connects by the clock.
 */
#include "app/live_usage_link.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "transport/socket.h"

namespace remote {

namespace {

// A report is pid (8 bytes), the active flag (1), ref (8) and bytes (8); a table entry has no
// flag, so it is 24.
constexpr size_t kReportSize = 25;
constexpr size_t kEntrySize = 24;

// Lowest byte first: put_le(out, 0x0102, 2) appends 0x02, then 0x01.
void put_le(std::string& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// No bounds check here; each caller checks the payload's length first.
uint64_t get_le(const std::string& in, size_t offset, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    return value;
}

}  // namespace

std::string encode_usage_report(uint32_t pid, bool active, int64_t ref, int64_t bytes) {
    std::string out;
    put_le(out, pid, 8);
    out.push_back(active ? 1 : 0);
    put_le(out, static_cast<uint64_t>(ref), 8);
    put_le(out, static_cast<uint64_t>(bytes), 8);
    return out;
}

std::string encode_usage_table(const std::vector<LiveUsage>& table) {
    std::string out;
    put_le(out, table.size(), 4);
    for (const LiveUsage& entry : table) {
        put_le(out, entry.pid, 8);
        put_le(out, static_cast<uint64_t>(entry.ref), 8);
        put_le(out, static_cast<uint64_t>(entry.bytes), 8);
    }
    return out;
}

bool decode_usage_table(const std::string& payload, std::vector<LiveUsage>& table) {
    if (payload.size() < 4) return false;
    const uint64_t count = get_le(payload, 0, 4);
    table.clear();
    // Stops at the declared count or at the last whole entry: count 3 with 50 bytes after the
    // count yields 2 entries, and the result is still true.
    for (size_t at = 4; table.size() < count && at + kEntrySize <= payload.size(); at += kEntrySize) {
        LiveUsage entry;
        entry.pid = static_cast<uint32_t>(get_le(payload, at, 8));
        entry.ref = static_cast<int64_t>(get_le(payload, at + 8, 8));
        entry.bytes = static_cast<int64_t>(get_le(payload, at + 16, 8));
        table.push_back(entry);
    }
    return true;
}

// A pid of 0 means this process; with no clock, now_us gives microseconds.
LiveUsageLink::LiveUsageLink(Clock clock, uint32_t own_pid)
    : clock_(clock ? std::move(clock) : Clock([] { return static_cast<uint64_t>(now_us()); })),
      own_pid_(own_pid != 0 ? own_pid : static_cast<uint32_t>(::getpid())) {}

LiveUsageLink::~LiveUsageLink() {
    server_.stop();
    client_.close();
}

void LiveUsageLink::serve(const std::string& folder) {
    server_role_ = true;
    channel_name_ = local::user_channel_name(folder);
    poll();
}

void LiveUsageLink::report(const std::string& folder, bool active, int64_t ref, int64_t bytes) {
    if (channel_name_.empty()) channel_name_ = local::user_channel_name(folder);
    // Only a change clears own_sent_, so repeated identical reports are not sent again.
    if (active != own_active_ || ref != own_ref_ || bytes != own_bytes_) own_sent_ = false;
    own_active_ = active;
    own_ref_ = ref;
    own_bytes_ = bytes;
    poll();
}

bool LiveUsageLink::send_notice(const std::string& who, const std::string& reason) {
    if (server_role_ || channel_name_.empty()) return false;
    poll();
    if (!client_.connected()) return false;
    std::string text = who;
    // The server splits a notice at its first line feed, so who must not contain one.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text += '\n';
    text += reason;
    return client_.send(kNotice, text);
}

std::vector<LiveUsageLink::Notice> LiveUsageLink::take() {
    if (server_role_) poll();
    return std::exchange(notices_, {});
}

std::vector<LiveUsage> LiveUsageLink::others() {
    if (!channel_name_.empty()) poll();
    return table_;
}

void LiveUsageLink::set_wake(std::function<void()> wake) {
    server_.set_wake(wake);
    client_.set_wake(std::move(wake));
}

void LiveUsageLink::poll() {
    if (channel_name_.empty()) return;
    if (server_role_) {
        poll_server();
    } else {
        poll_client();
    }
}

// The first attempt is always due. With last_attempt_ 1000 and spacing 500, now 1400 is refused
// and 1500 is allowed and recorded. Server starts and client connects share this one timestamp.
bool LiveUsageLink::attempt_due(uint64_t now, uint64_t spacing) {
    if (last_attempt_ != 0 && now - last_attempt_ < spacing) return false;
    last_attempt_ = now;
    return true;
}

void LiveUsageLink::poll_server() {
    if (!server_.running()) {
        std::string error;
        if (!attempt_due(clock_(), kStartSpacingUs) || !server_.start(channel_name_, false, error)) return;
    }
    bool changed = false;
    for (const local::Event& event : server_.take_events()) handle_server_event(event, changed);
    // The table is rebuilt and broadcast only when a report came, changed or went.
    if (!changed) return;
    table_.clear();
    for (const auto& [peer, usage] : reports_) table_.push_back(usage);
    server_.broadcast(kTable, encode_usage_table(table_));
}

void LiveUsageLink::handle_server_event(const local::Event& event, bool& changed) {
    if (event.disconnected) {
        reports_.erase(event.peer);
        changed = true;
    } else if (event.connected) {
        // A new peer counts only once it reports.
        return;
    } else if (event.kind == kReport && event.payload.size() >= kReportSize) {
        const LiveUsage usage{static_cast<uint32_t>(get_le(event.payload, 0, 8)),
                              static_cast<int64_t>(get_le(event.payload, 9, 8)),
                              static_cast<int64_t>(get_le(event.payload, 17, 8))};
        // An inactive report, or a ref of 0, removes the peer from the table.
        if (event.payload[8] != 0 && usage.ref != 0) {
            reports_[event.peer] = usage;
        } else {
            reports_.erase(event.peer);
        }
        changed = true;
    } else if (event.kind == kNotice) {
        const size_t line_feed = event.payload.find('\n');
        if (line_feed != std::string::npos && notices_.size() < kMaxNotices)
            notices_.push_back({event.payload.substr(0, line_feed), event.payload.substr(line_feed + 1)});
        if (reports_.erase(event.peer) != 0) changed = true;
    }
}

void LiveUsageLink::poll_client() {
    if (!client_.connected()) {
        if (!attempt_due(clock_(), kConnectSpacingUs)) return;
        // The table is cleared while disconnected, since it may no longer be current.
        table_.clear();
        std::string error;
        if (!client_.connect(channel_name_, false, error)) return;
        // The server dropped this peer's report when the connection was lost, so it is sent again.
        own_sent_ = false;
    }
    for (const local::Event& event : client_.take_events()) {
        if (event.disconnected) {
            table_.clear();
        } else if (event.kind == kTable) {
            std::vector<LiveUsage> table;
            if (!decode_usage_table(event.payload, table)) continue;
            // Entries with this process's own pid are dropped, so others() lists only other
            // processes.
            table.erase(std::remove_if(table.begin(), table.end(),
                                       [this](const LiveUsage& entry) { return entry.pid == own_pid_; }),
                        table.end());
            table_ = std::move(table);
        }
    }
    // If the send fails, own_sent_ stays false and the next poll tries again.
    if (!own_sent_ && client_.connected())
        own_sent_ = client_.send(kReport, encode_usage_report(own_pid_, own_active_, own_ref_, own_bytes_));
}

}  // namespace remote
