// One message connection over a connected TCP socket, plain or inside an
// established TLS stream. Any thread may send; one thread at a time receives
// with a time-out. A private I/O thread owns the socket: it writes queued
// frames, cuts incoming frames into an inbox and sleeps in poll() on the
// socket and on a wake-up pair that senders and closers write to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/frame.h"
#include "transport/mutex.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {

class Connection {
public:
    // While the inbox holds this much (payload bytes plus a fixed cost per
    // message), the I/O thread stops reading until the receiver drains it.
    static constexpr int64_t kInboxLimit = 32LL * 1024 * 1024;
    static constexpr int64_t kInboxMessageCost = 64;
    // Most bytes one turn of the I/O thread reads before it cuts frames.
    static constexpr size_t kReadBudget = 1024 * 1024;
    // Most bytes that may wait to be written, by default. A peer that lets
    // this much pile up does not read: see send.
    static constexpr int64_t kQueueLimit = 64LL * 1024 * 1024;
    // How long an orderly close keeps flushing queued output.
    static constexpr int64_t kFlushLimitUs = 300'000;

    // Takes the connected socket (switched to non-blocking here and closed by
    // the destructor), the peer's address text and the TLS stream (null for a
    // plain connection). max_frame applies from the first byte read. Throws
    // only when the I/O thread cannot be started.
    Connection(Socket socket, std::string peer_address, std::unique_ptr<tls::Stream> tls,
               uint32_t max_frame = kMaxPayload);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues one message; false when closing or closed or when the payload
    // exceeds 16 MiB. True means queued, not delivered. A message that would
    // take the queued bytes beyond max_queued is not queued: the connection
    // ends with "send queue full" (a peer that reads nothing is given up
    // rather than kept in memory). Senders of bulk data wait for room first.
    bool send(uint8_t type, uint16_t flags, const void* payload, size_t length);
    bool send(MessageType type, uint16_t flags, const void* payload, size_t length) {
        return send(static_cast<uint8_t>(type), flags, payload, length);
    }
    bool send(MessageType type, const std::vector<uint8_t>& payload) {
        return send(static_cast<uint8_t>(type), 0, payload.data(), payload.size());
    }

    // Moves the oldest received message into out. Waits at most
    // receive_timeout_ms (no limit when 0 or less); "timed out" leaves the
    // connection usable. After the end, queued messages still come first.
    bool receive(Message& out, std::string& error);

    // Waits until at most limit bytes are queued; true then. False when the
    // connection closes or ends, timeout_ms pass (0 or less: no limit) or
    // give_up (when set, asked every few milliseconds, never under the
    // connection's lock) returns true.
    bool wait_for_room(int64_t limit, int64_t timeout_ms, const std::function<bool()>& give_up = {});

    // Orderly end: queued output is flushed for at most 300 ms, then the
    // connection ends with "connection closed". Returns at once.
    void close();

    // Text of the first failure; empty while none happened.
    std::string error_text() const;

    const std::string peer_address;
    // SHA-256 of the peer's certificate; all zero for a plain connection.
    std::array<uint8_t, 32> peer_fingerprint{};

    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::atomic<int64_t> queued_bytes{0};
    std::atomic<int64_t> bytes_sent{0};
    std::atomic<int64_t> bytes_received{0};
    std::atomic<int64_t> receive_timeout_ms{0};
    // While the inbox holds this much (payload bytes plus a fixed cost per
    // message), reading pauses; owners lower it until the peer has
    // authenticated. Never above kInboxLimit in effect.
    std::atomic<int64_t> inbox_limit{kInboxLimit};
    // Most bytes send may have waiting to be written (see send).
    std::atomic<int64_t> max_queued{kQueueLimit};
    // Largest payload accepted from the peer; a bigger frame ends the
    // connection with "RMED payload too large". Owners lower it until the
    // peer has authenticated. Never above 16 MiB in effect.
    std::atomic<uint32_t> max_frame{kMaxPayload};

private:
    void fail(const std::string& text);
    int read_some(void* buffer, size_t size);
    int write_some(const void* data, size_t length);
    void wake_io();
    void notify_room();
    void io_loop();
    void run_loop();
    // The steps of one turn of run_loop, in order.
    struct IoState;
    struct ReadTurn {
        bool may_read = false;
        size_t budget = 0;     // most bytes this turn may read
        size_t read = 0;       // bytes read this turn
        int last_read = 0;     // the last read's result: < 0 when the peer closed
    };
    void take_output(IoState& state);
    bool close_finished(IoState& state);
    void write_pending(IoState& state);
    ReadTurn read_input(IoState& state);
    std::string cut_frames(IoState& state);
    void deliver(IoState& state);
    void report_end(const std::string& frame_error, const ReadTurn& turn);
    bool another_turn_now(const IoState& state, ReadTurn& turn);
    bool wait_for_io(const IoState& state, bool may_read);
    bool inbox_full_locked() const REQUIRES(mutex_);
    // Most bytes the next turn reads: the inbox's room, within one read
    // chunk and kReadBudget.
    size_t read_budget_locked() const REQUIRES(mutex_);

    Socket socket_ = kInvalidSocket;
    Socket wake_read_ = kInvalidSocket;
    Socket wake_write_ = kInvalidSocket;
    std::unique_ptr<tls::Stream> tls_;

    // Guards outbox_, inbox_, inbox_cost_, read_paused_ and error_; wake_ and
    // room_ are waited on with it.
    mutable Mutex mutex_;
    std::condition_variable wake_;  // a message arrived, or the end came
    std::condition_variable room_;  // queued output shrank, or the end came
    std::atomic<int> room_waiters_{0};
    std::vector<uint8_t> outbox_ GUARDED_BY(mutex_);
    std::deque<Message> inbox_ GUARDED_BY(mutex_);
    int64_t inbox_cost_ GUARDED_BY(mutex_) = 0;
    bool read_paused_ GUARDED_BY(mutex_) = false;  // the I/O thread sleeps without reading
    std::string error_ GUARDED_BY(mutex_);

    std::thread thread_;
};

}  // namespace remote
