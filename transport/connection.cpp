#include "transport/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

namespace remote {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A partial frame is moved to the front of the receive buffer only after this
// much has been consumed in front of it.
constexpr size_t kCompactAfter = 1024 * 1024;
// Buffers bigger than this are given back to the system once they are empty.
constexpr size_t kKeepCapacity = 8 * 1024 * 1024;

// Bytes read from the peer and not yet cut into messages: [begin, end) of data.
class ReceiveBuffer {
public:
    uint8_t* tail(size_t want) {
        if (capacity_ - end_ < want) grow(want);
        return data_.get() + end_;
    }
    void commit(size_t count) { end_ += count; }
    const uint8_t* unconsumed() const { return data_.get() + begin_; }
    size_t available() const { return end_ - begin_; }
    void consume(size_t count) { begin_ += count; }

    // Keeps the buffer small: empty it when everything was consumed, move a
    // partial frame to the front only after a good deal was consumed.
    void tidy() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            if (capacity_ > kKeepCapacity) {
                data_.reset();
                capacity_ = 0;
            }
        } else if (begin_ > kCompactAfter) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
    }

private:
    void grow(size_t want) {
        const size_t used = end_ - begin_;
        if (capacity_ - used >= want && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, used);
        } else {
            size_t capacity = std::max(capacity_ * 2, used + want);
            auto fresh = std::make_unique<uint8_t[]>(capacity);
            if (used) std::memcpy(fresh.get(), data_.get() + begin_, used);
            data_ = std::move(fresh);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = used;
    }

    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Frames taken from the outbox and not yet written: whole outbox buffers in
// order, moved rather than copied, with the write position in the first.
class PendingOutput {
public:
    bool empty() const { return buffers_.empty(); }
    const uint8_t* data() const { return buffers_.front().data() + written_; }
    size_t size() const { return buffers_.front().size() - written_; }

    // Takes the outbox's bytes and leaves it a recycled buffer to fill.
    void take(std::vector<uint8_t>& outbox) {
        buffers_.push_back(std::move(outbox));
        outbox = std::move(spare_);
        outbox.clear();
        spare_ = std::vector<uint8_t>();
    }

    void advance(size_t count) {
        written_ += count;
        if (written_ < buffers_.front().size()) return;
        std::vector<uint8_t> done = std::move(buffers_.front());
        buffers_.pop_front();
        written_ = 0;
        if (done.capacity() <= kKeepCapacity && done.capacity() > spare_.capacity()) spare_ = std::move(done);
    }

private:
    std::deque<std::vector<uint8_t>> buffers_;
    size_t written_ = 0;
    std::vector<uint8_t> spare_;
};

int64_t message_cost(const Message& m) {
    return static_cast<int64_t>(m.payload.size()) + Connection::kInboxMessageCost;
}

}  // namespace

Connection::Connection(Socket socket, std::string peer_address_text, std::unique_ptr<tls::Stream> tls,
                       uint32_t max_frame_bytes)
    : peer_address(std::move(peer_address_text)), max_frame(max_frame_bytes), socket_(socket), tls_(std::move(tls)) {
    if (tls_) peer_fingerprint = tls_->peer_fingerprint;
    set_nonblocking(socket_, true);
    if (!make_socket_pair(wake_read_, wake_write_)) {
        error_ = "cannot create wake-up socket";
        closed.store(true);
        return;
    }
    try {
        thread_ = std::thread(&Connection::io_loop, this);
    } catch (...) {
        // The socket stays the caller's when construction fails.
        close_socket(wake_read_);
        close_socket(wake_write_);
        wake_read_ = wake_write_ = kInvalidSocket;
        throw;
    }
}

Connection::~Connection() {
    if (!closing.exchange(true)) wake_io();
    if (thread_.joinable()) thread_.join();
    tls_.reset();
    close_socket(socket_);
    close_socket(wake_read_);
    close_socket(wake_write_);
}

bool Connection::send(uint8_t type, uint16_t flags, const void* payload, size_t length) {
    if (closing.load() || closed.load() || length > kMaxPayload) return false;
    if (length != 0 && payload == nullptr) return false;
    if (queued_bytes.load() + static_cast<int64_t>(length + sizeof(FrameHeader)) > max_queued.load()) {
        fail("send queue full");
        wake_io();
        return false;
    }
    const FrameHeader header = make_frame_header(type, flags, static_cast<uint32_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(payload);
    {
        MutexLock lock(mutex_);
        try {
            // Reserve first so that a frame is appended whole or not at all.
            outbox_.reserve(outbox_.size() + sizeof header + length);
        } catch (const std::exception&) {
            return false;
        }
        outbox_.insert(outbox_.end(), header.bytes(), header.bytes() + sizeof header);
        if (length) outbox_.insert(outbox_.end(), bytes, bytes + length);
    }
    queued_bytes.fetch_add(static_cast<int64_t>(length + sizeof header));
    wake_io();
    return true;
}

bool Connection::receive(Message& out, std::string& error) {
    bool resume = false;
    {
        MutexLock lock(mutex_);
        const int64_t timeout = receive_timeout_ms.load();
        auto ready = [this]() REQUIRES(mutex_) { return !inbox_.empty() || closed.load(); };
        if (timeout <= 0) {
            wake_.wait(lock.unique_lock(), ready);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            if (!wake_.wait_until(lock.unique_lock(), deadline, ready)) {
                error = "timed out";
                return false;
            }
        }
        if (inbox_.empty()) {
            error = error_.empty() ? "connection closed" : error_;
            return false;
        }
        out = std::move(inbox_.front());
        inbox_.pop_front();
        inbox_cost_ -= message_cost(out);
        // The I/O thread stopped reading while the inbox was full (under
        // the limit of that moment, which the owner may have raised since).
        resume = read_paused_ && !inbox_full_locked();
        if (resume) read_paused_ = false;
    }
    if (resume) wake_io();
    return true;
}

bool Connection::wait_for_room(int64_t limit, int64_t timeout_ms, const std::function<bool()>& give_up) {
    constexpr auto kSlice = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ++room_waiters_;
    const auto ended_or_room = [&] { return closing.load() || closed.load() || queued_bytes.load() <= limit; };
    bool room = false;
    for (;;) {
        if (closing.load() || closed.load()) break;
        if (queued_bytes.load() <= limit) {
            room = true;
            break;
        }
        // Asked without the mutex: it may take locks of its own.
        if (give_up && give_up()) break;
        auto until = std::chrono::steady_clock::now() + kSlice;
        if (timeout_ms > 0) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            until = std::min(until, deadline);
        }
        // Whoever changes the state takes the mutex before notifying (see
        // notify_room), so the state is looked at again under it: a change
        // made after the looks above is not slept through.
        MutexLock lock(mutex_);
        if (!ended_or_room()) room_.wait_until(lock.unique_lock(), until);
    }
    --room_waiters_;
    return room;
}

void Connection::notify_room() {
    if (room_waiters_.load() == 0) return;
    { MutexLock lock(mutex_); }
    room_.notify_all();
}

void Connection::close() {
    if (!closing.exchange(true)) wake_io();
    notify_room();
}

std::string Connection::error_text() const {
    MutexLock lock(mutex_);
    return error_;
}

void Connection::fail(const std::string& text) {
    {
        MutexLock lock(mutex_);
        if (error_.empty()) error_ = text;
        closed.store(true);
    }
    wake_.notify_all();
    room_.notify_all();
}

int Connection::read_some(void* buffer, size_t size) {
    if (tls_) return tls_->read(buffer, size);
    return recv_some(socket_, buffer, size);
}

int Connection::write_some(const void* data, size_t length) {
    if (tls_) return tls_->write(data, length);
    return send_some(socket_, data, length);
}

void Connection::wake_io() {
    const uint8_t one = 1;
    send_some(wake_write_, &one, 1);
}

bool Connection::inbox_full_locked() const {
    return inbox_cost_ >= std::min(inbox_limit.load(), kInboxLimit);
}

size_t Connection::read_budget_locked() const {
    const int64_t room = std::min(inbox_limit.load(), kInboxLimit) - inbox_cost_;
    return static_cast<size_t>(std::clamp<int64_t>(room, static_cast<int64_t>(kReadChunk),
                                                   static_cast<int64_t>(kReadBudget)));
}

void Connection::io_loop() {
    try {
        run_loop();
    } catch (const std::exception& e) {
        fail(std::string("connection failed: ") + e.what());
    } catch (...) {
        fail("connection failed");
    }
    if (tls_) tls_->close_notify();
    shutdown_socket(socket_);
    wake_.notify_all();
}

// What the I/O thread carries from one turn to the next.
struct Connection::IoState {
    PendingOutput pending;
    ReceiveBuffer received;
    std::vector<Message> batch;
    int64_t close_deadline = 0;
    bool close_deadline_set = false;
};

void Connection::run_loop() {
    if (closed.load()) return;

    IoState state;
    for (;;) {
        take_output(state);
        if (close_finished(state)) return;
        write_pending(state);
        if (closed.load()) return;
        ReadTurn turn = read_input(state);
        const std::string frame_error = turn.read > 0 ? cut_frames(state) : std::string();
        state.received.tidy();
        deliver(state);
        report_end(frame_error, turn);
        if (closed.load()) return;
        if (another_turn_now(state, turn)) continue;
        if (!wait_for_io(state, turn.may_read)) return;
    }
}

void Connection::take_output(IoState& state) {
    MutexLock lock(mutex_);
    if (!outbox_.empty()) state.pending.take(outbox_);
}

// Orderly close: flush for a limited time, then end.
bool Connection::close_finished(IoState& state) {
    if (!closing.load()) return false;
    const int64_t now = now_us();
    if (!state.close_deadline_set) {
        state.close_deadline = now + kFlushLimitUs;
        state.close_deadline_set = true;
    }
    if (state.pending.empty() || now >= state.close_deadline) {
        fail("connection closed");
        return true;
    }
    return false;
}

// Writes as much as the socket takes. A blocked TLS write is retried from the
// same first byte, since the front buffer stays in place.
void Connection::write_pending(IoState& state) {
    PendingOutput& pending = state.pending;
    bool wrote = false;
    while (!pending.empty()) {
        const int n = write_some(pending.data(), pending.size());
        if (n < 0) {
            fail("connection lost (write)");
            break;
        }
        if (n == 0) break;
        queued_bytes.fetch_sub(n);
        bytes_sent.fetch_add(n);
        pending.advance(static_cast<size_t>(n));
        wrote = true;
    }
    if (wrote) notify_room();
}

// Reads, unless the receiver has let the inbox fill up; at most the read
// budget per turn, and no more than the inbox has room for (one chunk at
// least), so that a low inbox limit holds for what is read as well.
Connection::ReadTurn Connection::read_input(IoState& state) {
    ReadTurn turn;
    {
        MutexLock lock(mutex_);
        turn.may_read = !inbox_full_locked();
        turn.budget = read_budget_locked();
    }
    if (!turn.may_read) return turn;
    while (turn.read < turn.budget) {
        turn.last_read = read_some(state.received.tail(kReadChunk), kReadChunk);
        if (turn.last_read <= 0) break;
        state.received.commit(static_cast<size_t>(turn.last_read));
        bytes_received.fetch_add(turn.last_read);
        turn.read += static_cast<size_t>(turn.last_read);
    }
    return turn;
}

// Cuts the complete frames received into the batch; returns what makes the
// next frame unacceptable, or an empty text.
std::string Connection::cut_frames(IoState& state) {
    ReceiveBuffer& received = state.received;
    std::string frame_error;
    while (received.available() >= sizeof(FrameHeader)) {
        FrameHeader header;
        std::memcpy(&header, received.unconsumed(), sizeof header);
        FrameInfo info;
        if (!parse_frame_header(header, info, frame_error)) break;
        if (info.length > max_frame.load()) {
            frame_error = "RMED payload too large";
            break;
        }
        const size_t total = sizeof header + info.length;
        if (received.available() < total) break;
        Message m;
        m.type = info.type;
        m.flags = info.flags;
        const uint8_t* body = received.unconsumed() + sizeof header;
        m.payload.assign(body, body + info.length);
        state.batch.push_back(std::move(m));
        received.consume(total);
    }
    return frame_error;
}

void Connection::deliver(IoState& state) {
    if (state.batch.empty()) return;
    {
        MutexLock lock(mutex_);
        for (Message& m : state.batch) {
            inbox_cost_ += message_cost(m);
            inbox_.push_back(std::move(m));
        }
    }
    state.batch.clear();
    wake_.notify_all();
}

// Reports what ended the stream; called after the messages before it were
// delivered.
void Connection::report_end(const std::string& frame_error, const ReadTurn& turn) {
    if (!frame_error.empty()) fail(frame_error);
    if (turn.last_read < 0) fail("connection closed by peer");
}

// Whether the next turn starts without waiting: output is queued, the read
// budget ran out, TLS holds decrypted bytes, or a close is flushing. Notes
// whether reading is paused in turn.may_read.
bool Connection::another_turn_now(const IoState& state, ReadTurn& turn) {
    {
        MutexLock lock(mutex_);
        turn.may_read = !inbox_full_locked();
        read_paused_ = !turn.may_read;
        if (!outbox_.empty()) return true;
    }
    if (turn.may_read && (turn.read >= turn.budget || (tls_ && tls_->pending() > 0))) return true;
    return closing.load() && state.pending.empty();
}

// Sleeps until the socket or a wake-up byte needs us; false when the poll
// failed and the connection ended. While reading is paused and nothing is to
// be written the socket is left out, so a hang-up cannot make the poll return
// over and over.
bool Connection::wait_for_io(const IoState& state, bool may_read) {
    pollfd entries[2]{};
    const short socket_events =
        static_cast<short>((may_read ? POLLIN : 0) | (!state.pending.empty() ? POLLOUT : 0));
    entries[0].fd = socket_events ? socket_ : -1;
    entries[0].events = socket_events;
    entries[1].fd = wake_read_;
    entries[1].events = POLLIN;
    const int r = ::poll(entries, 2, closing.load() ? 20 : 1000);
    if (r < 0) {
        if (errno == EINTR) return true;
        fail("poll failed");
        return false;
    }
    uint8_t drain[256];
    while (recv_some(wake_read_, drain, sizeof drain) > 0) {
    }
    return true;
}

}  // namespace remote
