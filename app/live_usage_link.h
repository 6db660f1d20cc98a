// The live usage link between the main window and its session windows of one
// configuration folder, on the user-mode local channel named by the folder.
// The main window serves; each session window is a client that reports
// whether its connection is active, since when and how many bytes it moved,
// and sends a notice when its session ends. The main window sends every
// client the table of all active reports.
//
// Only the owner's main thread calls the link; every operation runs one poll
// step first, which never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/local_channel.h"

namespace remote {

// One session window's report.
struct LiveUsage {
    uint32_t pid = 0;    // the session window's process id
    int64_t ref = 0;     // wall-clock ms since 1970 at which its connection started
    int64_t bytes = 0;   // bytes its viewer session has moved so far
    bool operator==(const LiveUsage&) const = default;
};

class LiveUsageLink {
public:
    struct Notice {
        std::string who;
        std::string reason;
        bool operator==(const Notice&) const = default;
    };

    // Microseconds of a monotonic clock.
    using Clock = std::function<uint64_t()>;

    // Message kinds on the channel.
    static constexpr uint8_t kReport = 1;
    static constexpr uint8_t kTable = 2;
    static constexpr uint8_t kNotice = 3;
    // Spacing of start (server) and connect (client) attempts, and the most
    // notices that wait for take.
    static constexpr uint64_t kStartSpacingUs = 5000000;
    static constexpr uint64_t kConnectSpacingUs = 2000000;
    static constexpr size_t kMaxNotices = 16;

    // clock: remote::now_us when empty; own_pid: this process's id when 0.
    explicit LiveUsageLink(Clock clock = {}, uint32_t own_pid = 0);
    ~LiveUsageLink();
    LiveUsageLink(const LiveUsageLink&) = delete;
    LiveUsageLink& operator=(const LiveUsageLink&) = delete;

    // Server role (the main window), on the channel of folder.
    void serve(const std::string& folder);
    // Client role (a session window): stores the own report, to be sent when
    // it changed or after each (re)connect.
    void report(const std::string& folder, bool active, int64_t ref, int64_t bytes);
    // Client role: tells the main window who was connected and why the
    // session ended; false in the server role, before the first report, when
    // not connected or when the send fails.
    bool send_notice(const std::string& who, const std::string& reason);
    // Server role: the notices received so far; the list is then empty.
    std::vector<Notice> take();
    // Server role: all active reports; client role: the other windows' reports.
    std::vector<LiveUsage> others();
    // One step: (re)start or (re)connect when due, handle what arrived, send
    // what is due.
    void poll();

    // Called on the channel's threads when something arrived, so that the
    // owner's loop wakes and polls; an empty function clears it.
    void set_wake(std::function<void()> wake);

private:
    void poll_server();
    void poll_client();
    void handle_server_event(const local::Event& event, bool& changed);
    // Whether an attempt is due at now; marks it attempted when it is.
    bool attempt_due(uint64_t now, uint64_t spacing);

    Clock clock_;
    uint32_t own_pid_;

    bool server_role_ = false;
    bool own_active_ = false;
    bool own_sent_ = false;
    std::string channel_name_;
    int64_t own_ref_ = 0;
    int64_t own_bytes_ = 0;
    uint64_t last_attempt_ = 0;  // 0 = none yet
    local::Server server_;
    local::Client client_;
    std::map<uint32_t, LiveUsage> reports_;
    std::vector<LiveUsage> table_;
    std::vector<Notice> notices_;
};

// The messages' payloads.
std::string encode_usage_report(uint32_t pid, bool active, int64_t ref, int64_t bytes);
std::string encode_usage_table(const std::vector<LiveUsage>& table);
// The whole entries of a table payload, at most its count; false when the
// payload is shorter than the count field.
bool decode_usage_table(const std::string& payload, std::vector<LiveUsage>& table);

}  // namespace remote
