// One desktop application per configuration folder and user: the first
// start holds a lock file in the user's runtime folder; a later start hands
// its command to it over a Unix socket beside the lock and ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/mutex.h"

namespace remote {

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the folder's bytes
// exactly as given.
std::string folder_hash(const std::string& folder);

// Where user_runtime_dir looks past $XDG_RUNTIME_DIR: the folder that holds
// the shared qev-connect-UID folders, and this program's configuration
// folder, whose "run" folder serves when the shared one cannot be ours.
struct RuntimePlaces {
    std::string shared_root = "/tmp";
    std::string own_folder;  // empty: no fallback
};
// For the whole process; main sets the configuration folder before anything
// looks for the runtime folder.
void set_runtime_places(const RuntimePlaces& places);

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path to
// a folder of ours that others cannot enter, else /tmp/qev-connect-UID, made
// 0700 and checked to be our own folder (not a link). When that one is
// another user's (or not a folder), the "run" folder in the configuration
// folder, made and checked the same way: two programs of one folder always
// meet in one place. False with a short English text when none can be had.
bool user_runtime_dir(std::string& dir, std::string& error);

// The hand-over answers.
inline constexpr uint8_t kHandOverRefused = 0;
inline constexpr uint8_t kHandOverTaken = 1;
inline constexpr uint8_t kHandOverReplacing = 2;
// Longest command plus build tag a primary instance takes.
inline constexpr size_t kMaxHandOverBytes = 4096;
inline constexpr char kTagSeparator = '\x1f';

// Waiting in start; the defaults give about 5 s to find the running
// instance, 3 s for its answer and 10 s for it to end.
struct InstanceTimings {
    int find_tries = 50;
    int wait_tries = 100;
    int pause_ms = 100;
    int answer_timeout_ms = 3000;
    // How long the primary waits for a connected peer to send its message;
    // a silent peer is then closed. Peers are heard side by side: one that
    // keeps silent holds up no other.
    int receive_timeout_ms = 2000;
};

// Most connections the primary hears at once; past it the oldest is closed.
inline constexpr size_t kMaxWaitingPeers = 16;

class SingleInstance {
public:
    // runtime_dir: where the lock and the socket live; empty = user_runtime_dir.
    explicit SingleInstance(std::string runtime_dir = {}, InstanceTimings timings = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process is now the primary instance for folder and
    // instance_name (it then holds the lock and receives commands); false
    // when another process is primary (the command was handed over, or the
    // other did not give way). Call once.
    bool start(const std::string& folder, const std::string& command, const std::string& build_tag,
               const std::string& instance_name);

    // Called on the receiving thread after each queued command, so that the
    // main loop can wake up and take it (the App pushes its wake event).
    // Set before start.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    // The oldest received command; false when there is none.
    bool next_command(std::string& command) EXCLUDES(mutex_);
    // Like next_command, waiting up to timeout_ms for one to arrive.
    bool wait_command(std::string& command, int timeout_ms) EXCLUDES(mutex_);

    // Paths of the lock file and the socket (set by start).
    const std::string& lock_path() const { return lock_path_; }
    const std::string& socket_path() const { return socket_path_; }

private:
    bool take_lock();
    bool listen_socket();
    // One hand-over to the running instance: the answer byte, or -1 when no
    // trusted instance answered.
    int hand_over(const std::string& message, bool& found);
    // Hands message to the running instance and, when it gives way (or
    // cannot be found), waits for its lock; true when this process now holds it.
    bool hand_over_and_wait(const std::string& message);
    // The receiving thread: hears every connected peer at once.
    struct Waiting;
    void receive_loop();
    void accept_peer(std::vector<std::unique_ptr<Waiting>>& waiting);
    // Reads what the peer sent; false when it is done with (answered or dropped).
    bool read_peer(Waiting& peer);
    void answer(Waiting& peer);
    void queue(std::string command) EXCLUDES(mutex_);

    std::string runtime_dir_;
    InstanceTimings timings_;
    std::string build_tag_;
    std::string lock_path_;
    std::string socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::function<void()> wake_;  // set before the receiver starts, then only read
    std::thread receiver_;

    Mutex mutex_;  // guards queue_ (filled by the receiving thread, emptied by the owner)
    std::condition_variable arrived_;
    std::deque<std::string> queue_ GUARDED_BY(mutex_);
};

}  // namespace remote
