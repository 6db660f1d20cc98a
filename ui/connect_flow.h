// The viewer side's background work: the connect worker, which runs one
// connection attempt on a thread of its own and hands its progress and its
// outcome to the main thread, and the presence poll, which asks the ID
// server every 30 seconds which of the device book's IDs are online.
//
// Both run without touching the interface. What they produce waits in a
// record under a lock until the owner (the App, on its main thread) takes
// it; each time something new is there they call the owner's wake function
// (the App pushes its SDL wake event), from their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/server_link.h"
#include "session/viewer_session.h"
#include "transport/mutex.h"

namespace remote::tls {
class Identity;
}

namespace remote::ui {

// What the connect page's entry asks for.
struct ConnectTarget {
    std::string text;  // the entry without blanks and tabs at its ends
    std::string id;    // its 9 digits when it is a device ID, else empty
    // The target the App records: the digits of an ID, else the text.
    const std::string& target() const { return id.empty() ? text : id; }
};
ConnectTarget parse_connect_target(const std::string& entry);

// The connect page's error line for an entry that is empty after trimming.
inline constexpr const char* kEmptyTargetText = "Enter the remote device's ID or address.";
// The error text of an attempt the user cancelled; the flow shows nothing for it.
inline constexpr const char* kCancelledText = "cancelled";

// The message the connecting overlay shows for a failed attempt: the error
// text in the interface language, its first letter upper-cased.
std::string connect_failure_message(const std::string& error);

// Overwrites every byte a text that held a password may still hold (its
// whole capacity) and empties it.
void wipe_password(std::string& text);

// One stage the attempt reached: remote::ConnectStage as int, and its value
// (the seconds of the host's countdown for AwaitingConsent, else 0).
struct StageReport {
    int stage = -1;
    int value = 0;
    bool operator==(const StageReport&) const = default;
};

// What the owner takes from the worker in one turn.
struct ConnectProgress {
    // The stages reached since the last take, in order.
    std::vector<StageReport> stages;
    // The attempt ended; the worker has been joined.
    bool done = false;
    bool ok = false;
    std::string error;  // English source text; kCancelledText after a cancel
    // The admitted session on success; null otherwise (a failed session is
    // destroyed before take returns).
    std::unique_ptr<ViewerSession> session;
};

class ConnectWorker {
public:
    using Wake = std::function<void()>;

    struct Request {
        std::string target;  // the entry as trimmed (an address or a device ID)
        std::string password;  // wiped once the attempt ended
        std::shared_ptr<tls::Identity> identity;
        ServerEndpoint server;  // empty address: no ID server
    };

    // wake is called from the worker's thread after each new stage and at
    // the end, and from the session's threads after each change of a
    // connected session (new picture, statistics, its end).
    explicit ConnectWorker(Wake wake);
    // Cancels a running attempt and joins the worker; a session that was not
    // taken is destroyed.
    ~ConnectWorker();
    ConnectWorker(const ConnectWorker&) = delete;
    ConnectWorker& operator=(const ConnectWorker&) = delete;

    // Starts one attempt with a new session. False (and nothing happens)
    // while an attempt runs or its outcome was not yet taken. The session
    // may come prepared by the caller (on_clipboard set, timings or the
    // local network lookup changed); the worker sets on_update and on_stage.
    bool start(Request request);
    bool start(Request request, std::unique_ptr<ViewerSession> session);

    // Gives the running attempt up, whichever stage it is in; its outcome
    // then comes with the error kCancelledText. Nothing when none runs or the
    // session was already handed over. Any thread.
    void cancel();

    // Started and not yet taken.
    bool running() const { return thread_.joinable(); }

    // Main thread, every turn: the stages reached since the last call and,
    // once the attempt ended, its outcome (the worker is then joined).
    ConnectProgress take();

private:
    void run(Request& request, std::unique_ptr<ViewerSession> session);
    void publish_stage(ConnectStage stage, int value);
    void finish(bool ok, std::string error, std::unique_ptr<ViewerSession> session);

    Wake wake_;
    std::thread thread_;

    // Guards the in-flight session (the worker's, reached only to set its
    // cancel flag), the stages not yet taken and the outcome.
    mutable Mutex mutex_;
    ViewerSession* in_flight_ GUARDED_BY(mutex_) = nullptr;
    std::unique_ptr<ViewerSession> owned_ GUARDED_BY(mutex_);
    std::vector<StageReport> stages_ GUARDED_BY(mutex_);
    bool done_ GUARDED_BY(mutex_) = false;
    bool ok_ GUARDED_BY(mutex_) = false;
    std::string error_ GUARDED_BY(mutex_);
};

// Which devices of the book are online, asked of the ID server at most every
// 30 seconds. The owner calls poll every turn with the current time; the
// query runs on a thread of its own and its answer is applied at the first
// poll after it arrived.
class PresencePoll {
public:
    using Wake = std::function<void()>;
    // The server's answer for ids: one flag per ID in online. The real one
    // is remote::query_presence.
    using Query = std::function<bool(const ServerEndpoint& server, const std::vector<std::string>& ids,
                                     std::vector<bool>& online, std::string& error)>;

    static constexpr int64_t kPeriodUs = 30'000'000;
    static constexpr size_t kMaxIds = 64;
    static constexpr size_t kMaxIdLength = 12;

    PresencePoll(Query query, Wake wake);
    // A query with this identity at the ID server.
    static Query server_query(std::shared_ptr<tls::Identity> identity);
    // Joins a running query.
    ~PresencePoll();
    PresencePoll(const PresencePoll&) = delete;
    PresencePoll& operator=(const PresencePoll&) = delete;

    // The IDs a poll asks for: in book order those of 1 to 12 ASCII digits,
    // at most kMaxIds.
    static std::vector<std::string> ids_to_ask(const std::vector<std::string>& book_ids);

    // One turn. When no query runs and one is due (now at or after the next
    // poll time, no session shown, a server set), the next poll time moves
    // kPeriodUs on and a query for ids_to_ask(book_ids) starts (when there is
    // any). When a query has ended, its answer is applied. True when the
    // online marks changed, so that the device lists are shown anew.
    bool poll(int64_t now_us, bool viewing, const ServerEndpoint& server, const std::vector<std::string>& book_ids);

    // The next poll asks at once.
    void ask_again() { next_poll_us_ = 0; }
    bool running() const { return thread_.joinable(); }

    // Device ID -> online; empty after a failed query.
    const std::map<std::string, bool>& presence() const { return presence_; }

private:
    bool apply_answer();

    Query query_;
    Wake wake_;
    std::thread thread_;
    int64_t next_poll_us_ = 0;
    std::map<std::string, bool> presence_;

    // Written by the worker before it sets done_; read by the owner only
    // after it saw done_ and joined the worker.
    std::vector<std::string> asked_;
    std::vector<bool> answer_;
    bool answered_ = false;
    std::atomic<bool> done_{false};
};

}  // namespace remote::ui
