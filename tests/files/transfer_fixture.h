// A host and a viewer joined by a real message connection on 127.0.0.1, for
// the file service and the transfer engine. Each side has a receive pump like
// the sessions' receive loops: the host's hands file messages to a
// FileService (or to a scripted host), the viewer's to a FileTransfer (or
// into a queue the test reads). A gate can stop a pump after a chosen
// message, so that a test acts in the middle of a transfer without guessing
// at timing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "files/file_service.h"
#include "files/file_transfer.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/socket.h"

namespace remote {
// Job states read as words in test messages.
inline void PrintTo(TransferState state, std::ostream* out) { *out << transfer_state_word(state); }
}  // namespace remote

namespace remote::test {

// Polls a condition every millisecond until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// Sets or unsets an environment variable and restores it afterwards.
class EnvSetting {
public:
    EnvSetting(const char* name, const char* value);
    ~EnvSetting();
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Stops a pump after a message that matches, until released.
class Gate {
public:
    void arm(std::function<bool(const Message&)> match);
    // Called by a pump after it handled a message.
    void after(const Message& message);
    bool wait_holding(int timeout_ms);
    void release();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<bool(const Message&)> match_;
    bool holding_ = false;
    bool released_ = false;
};

// Two connected sockets on 127.0.0.1, optionally inside TLS; with a buffer
// size both sockets get small kernel buffers.
struct SocketPair {
    Socket host = kInvalidSocket;
    Socket viewer = kInvalidSocket;
    std::unique_ptr<tls::Stream> host_tls;
    std::unique_ptr<tls::Stream> viewer_tls;
};
SocketPair connect_pair(bool use_tls, int buffer_size = 0);

struct SessionOptions {
    bool tls = false;
    // Without a scripted host a FileService answers, made with this hook.
    ActAsUser act_as_user;
    std::function<void(Connection& host, const Message& message)> scripted_host;
    // Without an engine the viewer's messages go into a queue (next_message).
    bool engine = true;
};

class FileSession {
public:
    explicit FileSession(SessionOptions options = {});
    ~FileSession();
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;

    Connection& host() { return *host_; }
    Connection& viewer() { return *viewer_; }
    FileTransfer& transfer() { return *transfer_; }

    // The flag handed to FileService::handle with each message.
    std::atomic<bool> allowed{true};
    // Messages the host pump has handled so far.
    std::atomic<int> host_handled{0};
    Gate host_gate;
    Gate viewer_gate;

    // Sends a message from the viewer's side.
    bool send(MessageType type, const std::vector<uint8_t>& payload);
    // The next message the host sent (only without an engine).
    bool next_message(Message& out, int timeout_ms);
    // Waits until the host's receive pump ended and its service is gone, as
    // when a session's receive loop ends.
    bool wait_host_ended(int timeout_ms);

    // Waits for a job to leave the queued and running states.
    bool wait_job(int32_t id, TransferJob& out, int timeout_ms);
    bool find_job(int32_t id, TransferJob& out);

private:
    void host_pump();
    void viewer_pump();

    SessionOptions options_;
    std::unique_ptr<Connection> host_;
    std::unique_ptr<Connection> viewer_;
    std::unique_ptr<FileService> service_;
    std::unique_ptr<FileTransfer> transfer_;
    std::atomic<bool> host_ended_{false};
    std::mutex queue_mutex_;
    std::condition_variable queue_wake_;
    std::deque<Message> queue_;
    std::thread host_thread_;
    std::thread viewer_thread_;
};

// Payload helpers.
std::vector<uint8_t> id_payload(uint32_t id);
std::vector<uint8_t> id_string_payload(uint32_t id, const std::string& text);
std::vector<uint8_t> put_payload(uint32_t id, const std::string& target, uint64_t size);
std::vector<uint8_t> data_payload(uint32_t id, const std::string& bytes);

// Content and digests.
std::string pattern_bytes(std::size_t size, uint32_t seed);
void write_pattern_file(const std::string& path, std::size_t size, uint32_t seed);
std::string sha256_of_file(const std::string& path);
std::string sha256_of(const std::string& bytes);
// Every entry under a folder, by path relative to it: "dir" for a folder,
// the SHA-256 of a file's bytes otherwise.
std::map<std::string, std::string> tree_digest(const std::string& root);
// Names of the entries of a folder (not recursive), sorted.
std::vector<std::string> folder_names(const std::string& folder);

}  // namespace remote::test
