// Session windows: every remote session opened from the main window runs in
// a process of its own, the same program started again in session mode. This
// starts those processes, keeps the list of the ones still running, notices
// when they end and asks their windows to close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace remote {

// The variable that carries the viewer password to a session window.
inline constexpr const char* kSessionPasswordVariable = "QEV_CONNECT_PASSWORD";

// Wall-clock milliseconds since 1970-01-01 00:00 UTC, on which the main
// window and its session windows agree about when a session began.
int64_t now_unix_ms();

// A started child process: the right to learn that it ended. Closing the
// handle leaves the process running.
class ChildHandle {
public:
    ChildHandle() = default;
    // Takes over a child of this process; pidfd may be -1 where the system
    // has no process descriptors, the pid is then waited for directly.
    ChildHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ChildHandle() { close(); }
    ChildHandle(ChildHandle&& other) noexcept;
    ChildHandle& operator=(ChildHandle&& other) noexcept;

    pid_t pid() const { return pid_; }
    // True once the process has ended; its exit is then collected.
    bool ended();

private:
    void close();

    pid_t pid_ = -1;
    int pidfd_ = -1;  // owned; -1 when there is none
    bool ended_ = false;
};

struct SessionWindow {
    std::string target;       // the address or device ID the window connects to
    uint64_t started_us = 0;  // now_us() when the process was started
    ChildHandle process;
    uint32_t pid = 0;
};

// The running session windows in start order; an entry's index is its
// position. Used on the main thread only.
class SessionWindowList {
public:
    SessionWindowList() = default;
    SessionWindowList(const SessionWindowList&) = delete;
    SessionWindowList& operator=(const SessionWindowList&) = delete;
    // The handles go with the list; the processes keep running.
    ~SessionWindowList() = default;

    // Removes the entries whose process has ended; true when any went.
    bool reap();
    // Asks every visible top-level window of the index-th process to close
    // (on the X display of DISPLAY); an index beyond the list does nothing.
    void close_windows(size_t index);

    size_t size() const { return entries_.size(); }
    const SessionWindow& operator[](size_t index) const { return entries_[index]; }

    // Only open_session_window adds entries, at the end.
    void append(SessionWindow window) { entries_.push_back(std::move(window)); }

private:
    std::vector<SessionWindow> entries_;
};

// Starts the running program again with arguments (the session-mode
// options, passed on unchanged as separate arguments, never through a
// shell) and appends the new process to list. The password goes only into
// the child's environment as kSessionPasswordVariable, which replaces any
// such variable (in any letter case) of this process's environment; an
// empty password leaves the variable out. The child keeps this process's
// standard input, output and error and no other descriptor. False with an
// error text when nothing was started.
bool open_session_window(SessionWindowList& list, const std::string& target, const std::vector<std::string>& arguments,
                         const std::string& password, std::string& error);

// The same with another program in place of the running one.
bool open_session_window_program(const std::string& program, SessionWindowList& list, const std::string& target,
                                 const std::vector<std::string>& arguments, const std::string& password,
                                 std::string& error);

}  // namespace remote
