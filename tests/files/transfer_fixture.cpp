/*
 * Test support for a host and a viewer joined on 127.0.0.1. It covers socket pairs with optional
 * TLS and small kernel buffers, pump threads that feed each side's messages to a FileService, a
 * scripted host, a FileTransfer or a queue, and gates that hold a pump after a chosen message. It
 * also builds payloads and makes repeatable file contents and digests. A FileSession creates its
 * handlers before its pumps start. Its destructor releases both gates and closes both connections
 * before it joins the threads, because a held or receiving pump would otherwise never return.
 */
#include "tests/files/transfer_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/loopback_tls.h"
#include "tests/support/temp_dir.h"
#include "transport/identity.h"
#include "transport/tls_stream.h"

namespace remote::test {

namespace fs = std::filesystem;

// The condition is checked before the deadline, so a condition that already holds returns true
// even with a timeout of 0, while a false one with timeout 0 is tried once and then fails.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (!condition()) {
        if (now_us() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

EnvSetting::EnvSetting(const char* name, const char* value) : name_(name) {
    // The old value is captured before any change so that the destructor can restore it; a
    // variable that was unset stays recorded as absent, not as empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

EnvSetting::~EnvSetting() {
    // With no recorded old value the variable is removed again, even if the constructor set it.
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// ------------------------------------------------------------------ Gate

void Gate::arm(std::function<bool(const Message&)> match) {
    std::lock_guard<std::mutex> lock(mutex_);
    match_ = std::move(match);
}

void Gate::after(const Message& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The gate holds at most once: it passes at once when unarmed, already holding, already
    // released, or when the message does not match; the match runs under the mutex.
    if (!match_ || holding_ || released_ || !match_(message)) return;
    holding_ = true;
    // Wakes wait_holding before this pump thread blocks, so the test learns that the pump is
    // stopped just after this message.
    wake_.notify_all();
    wake_.wait(lock, [this] { return released_; });
}

// Since holding_ is never cleared, this keeps returning true after release once the gate has held.
bool Gate::wait_holding(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return holding_; });
}

void Gate::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // released_ is never reset, so after release this gate never holds again, even if armed
        // anew.
        released_ = true;
    }
    wake_.notify_all();
}

// ----------------------------------------------------------- connections

SocketPair connect_pair(bool use_tls, int buffer_size) {
    SocketPair pair;
    Listener listener;
    std::string error;
    EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    // With a buffer size, the viewer socket is made by hand so its buffers are set before connect,
    // and the listener's buffers are set before the accept.
    if (buffer_size > 0) {
        set_buffers(listener.socket, buffer_size);
        Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        set_buffers(s, buffer_size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        set_stream_options(s);
        set_nonblocking(s, true);
        pair.viewer = s;
    } else {
        std::string peer;
        // Without a buffer size the ordinary connect path is used, with a 10000 ms limit.
        pair.viewer = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, 10000);
    }
    EXPECT_NE(pair.viewer, kInvalidSocket) << error;
    std::string peer;
    // The connection is already made, so the accept does not wait on the viewer.
    pair.host = listener.accept(peer, error);
    EXPECT_NE(pair.host, kInvalidSocket) << error;
    set_nonblocking(pair.host, true);
    if (use_tls) {
        std::string host_error;
        // Each handshake needs the other side running at once, so the host side runs on its own
        // thread, passing 1 where the viewer passes 0.
        std::thread server(
            [&] { pair.host_tls = tls::peer_handshake(pair.host, 1, shared_test_identity(), 10000, host_error, ""); });
        pair.viewer_tls = tls::peer_handshake(pair.viewer, 0, shared_test_identity(), 10000, error, "");
        server.join();
        // EXPECT does not stop the test, so a failed step still returns a pair, possibly with
        // invalid sockets or null streams.
        EXPECT_TRUE(pair.host_tls) << host_error;
        EXPECT_TRUE(pair.viewer_tls) << error;
    }
    return pair;
}

// ----------------------------------------------------------- FileSession

FileSession::FileSession(SessionOptions options) : options_(std::move(options)) {
    SocketPair pair = connect_pair(options_.tls);
    // Each Connection is named after its peer: the host's end talks to "viewer".
    host_ = std::make_unique<Connection>(pair.host, "viewer", std::move(pair.host_tls));
    viewer_ = std::make_unique<Connection>(pair.viewer, "host", std::move(pair.viewer_tls));
    // The handlers are made before the pump threads start, so a pump never sees its handler
    // missing.
    if (!options_.scripted_host) service_ = std::make_unique<FileService>(*host_, options_.act_as_user);
    if (options_.engine) transfer_ = std::make_unique<FileTransfer>(*viewer_);
    host_thread_ = std::thread(&FileSession::host_pump, this);
    viewer_thread_ = std::thread(&FileSession::viewer_pump, this);
}

FileSession::~FileSession() {
    host_gate.release();
    viewer_gate.release();
    // Closing both ends makes each blocked receive fail, so both pumps leave their loops and the
    // joins return.
    host_->close();
    viewer_->close();
    host_thread_.join();
    viewer_thread_.join();
    // The engine goes only after the viewer pump has been joined, because that pump calls into it.
    transfer_.reset();
    host_.reset();
    viewer_.reset();
}

void FileSession::host_pump() {
    Message message;
    std::string error;
    while (host_->receive(message, error)) {
        if (options_.scripted_host) {
            options_.scripted_host(*host_, message);
        } else {
            // The allowed flag is read anew for each message, so a test can change it in the
            // middle of a transfer.
            service_->handle(message, allowed.load());
        }
        // Counted before the gate, so a test woken by host_gate sees the held message already
        // counted.
        ++host_handled;
        host_gate.after(message);
    }
    // As at the end of a session: the connection is closed first, then the
    // service goes.
    host_->close();
    service_.reset();
    // Set last, so a true wait_host_ended means the service is already destroyed.
    host_ended_.store(true);
}

void FileSession::viewer_pump() {
    Message message;
    std::string error;
    while (viewer_->receive(message, error)) {
        if (transfer_) {
            transfer_->on_message(message);
        } else {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_.push_back(message);
            // Only without an engine; next_message is the reader.
            queue_wake_.notify_all();
        }
        viewer_gate.after(message);
    }
}

bool FileSession::send(MessageType type, const std::vector<uint8_t>& payload) {
    return viewer_->send(type, payload);
}

bool FileSession::next_message(Message& out, int timeout_ms) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // Returns false if nothing arrives within the timeout; messages come out in arrival order.
    if (!queue_wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty(); })) {
        return false;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

bool FileSession::wait_host_ended(int timeout_ms) {
    return wait_until([this] { return host_ended_.load(); }, timeout_ms);
}

bool FileSession::find_job(int32_t id, TransferJob& out) {
    // The change counter that jobs fills in is not used here. This needs an engine, since
    // transfer_ is dereferenced.
    uint64_t changes = 0;
    for (const TransferJob& job : transfer_->jobs(changes)) {
        if (job.id == id) {
            out = job;
            return true;
        }
    }
    return false;
}

bool FileSession::wait_job(int32_t id, TransferJob& out, int timeout_ms) {
    return wait_until(
        [&] {
            // On a timeout, out still holds the last copy of the job that was seen, if one was
            // found.
            return find_job(id, out) && out.state != TransferState::Queued && out.state != TransferState::Running;
        },
        timeout_ms);
}

// ------------------------------------------------------------- payloads

std::vector<uint8_t> id_payload(uint32_t id) {
    PayloadWriter w;
    w.put_u32(id);
    return w.bytes;
}

std::vector<uint8_t> id_string_payload(uint32_t id, const std::string& text) {
    PayloadWriter w;
    w.put_u32(id).put_string(text);
    return w.bytes;
}

std::vector<uint8_t> put_payload(uint32_t id, const std::string& target, uint64_t size) {
    PayloadWriter w;
    w.put_u32(id).put_string(target).put_u64(size);
    return w.bytes;
}

std::vector<uint8_t> data_payload(uint32_t id, const std::string& bytes) {
    PayloadWriter w;
    w.put_u32(id).put_bytes(bytes.data(), bytes.size());
    return w.bytes;
}

// ------------------------------------------------------------- contents

std::string pattern_bytes(std::size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A seed of 0 starts at 1; a state of 0 would stay 0 under the xor-shifts. Each output byte is
    // the top byte of the state after one step, so the same size and seed always give the same
    // bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

void write_pattern_file(const std::string& path, std::size_t size, uint32_t seed) {
    write_file(path, pattern_bytes(size, seed));
}

std::string sha256_of(const std::string& bytes) {
    return tls::to_hex(tls::sha256(bytes.data(), bytes.size()));
}

std::string sha256_of_file(const std::string& path) {
    return sha256_of(read_file(path));
}

std::map<std::string, std::string> tree_digest(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // An error, such as a missing root, ends the walk silently and returns whatever was gathered,
    // which is an empty map for a missing root.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(root).string();
        out[relative] = it->is_directory() ? "dir" : sha256_of_file(it->path().string());
    }
    return out;
}

std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Sorted because a directory iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace remote::test
