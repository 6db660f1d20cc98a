/*
 * Starts session-window processes with posix_spawn, tracks them in a SessionWindowList, and asks
 * their X windows to close. start_process builds argv and an environment in which only the
 * password variable is replaced. It spawns the child with default signal handling and few
 * inherited descriptors, then records the child with a pidfd. reap polls each ChildHandle without
 * blocking and drops the ended ones. close_windows opens the X display, finds the visible
 * top-level windows whose _NET_WM_PID matches, and sends WM_DELETE_WINDOW. Environment strings are
 * held in WipedText, so they are zeroed when the vector dies after the spawn.
 */
#include "app/session_windows.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "transport/socket.h"

// The process's own environment is read through this to build the child's.
extern char** environ;

namespace remote {

namespace {

// Text that may hold a password: overwritten before its memory is freed.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(size_t capacity) { text_.reserve(capacity); }
    ~WipedText() { wipe(); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // The moved-from object keeps whatever buffer it still has and wipes it in its own destructor.
    WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) {}

    std::string& text() { return text_; }
    void wipe() {
        // The whole capacity: earlier, longer contents may still lie beyond the size.
        text_.resize(text_.capacity());
        ::explicit_bzero(text_.data(), text_.size());
        // clear keeps the capacity, so a later wipe zeroes the same buffer again.
        text_.clear();
    }

private:
    std::string text_;
};

// The environment of a session window: ours without the password variable
// in any letter case, then the variable with password unless it is empty.
std::vector<WipedText> session_environment(const std::string& password) {
    const size_t name_length = std::strlen(kSessionPasswordVariable);
    std::vector<WipedText> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        // The comparison ignores letter case, and the '=' check keeps variables whose names merely
        // begin with the password variable's name.
        if (::strncasecmp(*entry, kSessionPasswordVariable, name_length) == 0 && (*entry)[name_length] == '=')
            continue;
        entries.emplace_back().text() = *entry;
    }
    if (!password.empty()) {
        // Reserved up front, so no copy of the password is left behind by a reallocation.
        WipedText& entry = entries.emplace_back(name_length + 1 + password.size());
        // These appends stay within the reserved capacity, so the buffer is never reallocated
        // while it holds the password.
        entry.text().append(kSessionPasswordVariable).append("=").append(password);
    }
    return entries;
}

// Pointers for posix_spawn into texts that outlive the call.
template <typename Texts, typename Get>
std::vector<char*> pointer_array(Texts& texts, Get get) {
    // The pointers point into the texts' buffers, so the texts must not change until posix_spawn
    // returns. The trailing null ends the array as exec requires.
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(get(text).data());
    pointers.push_back(nullptr);
    return pointers;
}

// The spawn attributes of a session window: no blocked signals and every
// signal at its default action, whatever this process changed for itself.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        // Without these flags the two sets above would be ignored. With a full default set, every
        // signal this process handles or ignores returns to its default in the child.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The child keeps descriptors 0, 1 and 2 and nothing else of ours.
class SpawnFileActions {
public:
    SpawnFileActions() {
        posix_spawn_file_actions_init(&actions_);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // This needs glibc 2.34 or later. Elsewhere the action list stays empty and descriptors
        // reach the child according to their close-on-exec flags alone.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Returns -1 when the system call is unknown at build time or fails. ChildHandle then waits by pid
// instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// argv[0] is program_name, followed by arguments. env_texts stays alive across posix_spawn and is
// wiped when this function returns.
bool start_process(const std::string& exec_path, const std::string& program_name, SessionWindowList& list,
                   const std::string& target, const std::vector<std::string>& arguments, const std::string& password,
                   std::string& error) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(arguments.size() + 1);
    argv_texts.push_back(program_name);
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointer_array(argv_texts, [](std::string& t) -> std::string& { return t; });
    std::vector<WipedText> env_texts = session_environment(password);
    std::vector<char*> envp = pointer_array(env_texts, [](WipedText& t) -> std::string& { return t.text(); });

    const SpawnAttributes attributes;
    const SpawnFileActions actions;
    pid_t pid = -1;
    const int result =
        ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    // posix_spawn returns an error number rather than setting errno, and that number goes into the
    // message.
    if (result != 0) {
        error = "the session window could not be started (" + std::to_string(result) + ")";
        return false;
    }
    SessionWindow window;
    window.target = target;
    window.started_us = static_cast<uint64_t>(now_us());
    window.process = ChildHandle(pid, open_pidfd(pid));
    window.pid = static_cast<uint32_t>(pid);
    list.append(std::move(window));
    return true;
}

// ---- asking a process's windows to close, on the X display ----

struct ConnectionCloser {
    // xcb_connect returns an object even when connecting fails, so the caller tests
    // xcb_connection_has_error, and this deleter frees the object on every return path.
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb replies come from malloc and are released with free.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own_reply(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // only_if_exists is 1, so no atom is created. An unknown name or a failed request gives
    // XCB_ATOM_NONE.
    auto reply = own_reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 32-bit values of a window's property; empty when it has none.
std::vector<uint32_t> property_values(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    std::vector<uint32_t> values;
    if (property == XCB_ATOM_NONE) return values;
    // Enough for the client list of any desktop.
    constexpr uint32_t kMaxValues = 1 << 16;
    auto reply = own_reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxValues), nullptr));
    // Properties in 8- or 16-bit format are skipped. The value length is in bytes, so three
    // windows give 12 bytes and three values.
    if (!reply || reply->format != 32) return values;
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return values;
}

// The top-level windows: the window manager's list of the windows it
// manages when it keeps one, else the children of the root window.
std::vector<uint32_t> top_level_windows(xcb_connection_t* c, xcb_window_t root) {
    std::vector<uint32_t> windows = property_values(c, root, atom(c, "_NET_CLIENT_LIST"));
    // An empty list (no window manager or no such property) falls back to the root's children.
    if (!windows.empty()) return windows;
    auto tree = own_reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    return windows;
}

// Shown, or minimised by the window manager (which unmaps it then).
bool is_visible(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wm_state) {
    auto attributes =
        own_reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes) return false;
    if (attributes->map_state != XCB_MAP_STATE_UNMAPPED) return true;
    constexpr uint32_t kIconicState = 3;
    const std::vector<uint32_t> state = property_values(c, window, wm_state);
    // WM_STATE's first value 3 means iconic. A window that is unmapped but not iconic counts as
    // hidden.
    return !state.empty() && state[0] == kIconicState;
}

void send_delete(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols, xcb_atom_t delete_window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = delete_window;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the message to the client that created the
    // window, which then decides whether to close it.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

void close_process_windows(uint32_t pid) {
    int screen_number = 0;
    Connection c(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(c.get())) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // The screen number comes from the display name, and the loop steps the iterator to that
    // screen.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return;
    const xcb_atom_t pid_atom = atom(c.get(), "_NET_WM_PID");
    const xcb_atom_t wm_state = atom(c.get(), "WM_STATE");
    const xcb_atom_t protocols = atom(c.get(), "WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom(c.get(), "WM_DELETE_WINDOW");
    // WM_STATE is not required: without it, is_visible counts only mapped windows.
    if (pid_atom == XCB_ATOM_NONE || protocols == XCB_ATOM_NONE || delete_window == XCB_ATOM_NONE) return;
    for (const uint32_t window : top_level_windows(c.get(), screens.data->root)) {
        const std::vector<uint32_t> owner = property_values(c.get(), window, pid_atom);
        // A window without _NET_WM_PID never matches, so windows of clients that do not set it are
        // left open.
        if (owner.empty() || owner[0] != pid || !is_visible(c.get(), window, wm_state)) continue;
        const std::vector<uint32_t> supported = property_values(c.get(), window, protocols);
        // Only windows that advertise WM_DELETE_WINDOW are asked to close. Nothing is killed.
        if (std::find(supported.begin(), supported.end(), delete_window) == supported.end()) continue;
        send_delete(c.get(), window, protocols, delete_window);
    }
    // Every request is through before the connection goes.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

}  // namespace

int64_t now_unix_ms() {
    using namespace std::chrono;
    // This is wall-clock time, which may jump when the system clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The source is left with pid and pidfd of -1, so it no longer owns the descriptor.
ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), ended_(other.ended_) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
    if (this != &other) {
        // This handle's own pidfd is released before it takes over the other one's.
        close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        ended_ = other.ended_;
    }
    return *this;
}

// pid_ and ended_ are kept, so ended() can still wait by pid afterwards.
void ChildHandle::close() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

bool ChildHandle::ended() {
    // A handle with no child (pid 0 or -1) counts as ended.
    if (ended_ || pid_ <= 0) return true;
    for (;;) {
        siginfo_t info{};
        int r;
        if (pidfd_ >= 0) {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
        } else {
            r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
        }
        if (r == 0) {
            // With WNOHANG a si_pid of 0 means the child still runs. Otherwise waitid has reaped
            // the child, so the result is cached, because the child cannot be waited on again.
            ended_ = info.si_pid != 0;
            return ended_;
        }
        if (errno == EINTR) continue;
        // Collected elsewhere (ECHILD): it has ended all the same.
        ended_ = true;
        return true;
    }
}

bool SessionWindowList::reap() {
    const size_t before = entries_.size();
    // Each call polls every child once without blocking. The result is true when any entry was
    // removed.
    std::erase_if(entries_, [](SessionWindow& w) { return w.process.ended(); });
    return entries_.size() != before;
}

void SessionWindowList::close_windows(size_t index) {
    if (index >= entries_.size()) return;
    // An index out of range does nothing. The process is only asked to close its windows; it is
    // not waited on here.
    close_process_windows(entries_[index].pid);
}

bool open_session_window(SessionWindowList& list, const std::string& target, const std::vector<std::string>& arguments,
                         const std::string& password, std::string& error) {
    // The program file itself, even when an update has replaced it since
    // this process started; its name as the child's first argument.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
    // readlink adds no terminating null, and a length equal to the buffer size may mean the path
    // was cut short, so that case is refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path)) {
        error = "the program's path is unknown";
        return false;
    }
    return start_process("/proc/self/exe", std::string(path, static_cast<size_t>(length)), list, target, arguments,
                         password, error);
}

bool open_session_window_program(const std::string& program, SessionWindowList& list, const std::string& target,
                                 const std::vector<std::string>& arguments, const std::string& password,
                                 std::string& error) {
    // posix_spawn does not search PATH, so program is used as given, both as the file to run and
    // as argv[0].
    return start_process(program, program, list, target, arguments, password, error);
}

}  // namespace remote
