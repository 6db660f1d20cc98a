#include "files/shell_service.h"

#include "app/platform.h"
#include "files/shell_screen.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::SystemMode;
using test::TestUser;

constexpr int kWaitMs = 30000;

// Pauses the calling thread without a busy loop (used between looks at a
// condition, never to let something happen).
void nap(int ms) { ::poll(nullptr, 0, ms); }

template <class Predicate>
bool wait_until(Predicate predicate, int timeout_ms = kWaitMs) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (!predicate()) {
        if (now_us() >= deadline) return false;
        nap(2);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Processes, as /proc shows them

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;
    char state = 0;
    pid_t session = 0;
};

std::vector<ProcessInfo> processes() {
    std::vector<ProcessInfo> list;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return list;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(in, text)) continue;
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessInfo info;
        info.pid = static_cast<pid_t>(std::atol(entry->d_name));
        info.name = text.substr(open + 1, close - open - 1);
        std::istringstream fields(text.substr(close + 1));
        long ppid = 0, group = 0, session = 0;
        fields >> info.state >> ppid >> group >> session;
        info.session = static_cast<pid_t>(session);
        list.push_back(info);
    }
    ::closedir(proc);
    return list;
}

// Processes of a session that still run (a zombie has ended; reaping it is
// its parent's business).
std::vector<ProcessInfo> live_members(pid_t session) {
    std::vector<ProcessInfo> members;
    for (const auto& p : processes()) {
        if (p.session == session && p.state != 'Z' && p.state != 'X') members.push_back(p);
    }
    return members;
}

int count_named(pid_t session, const std::string& name) {
    int count = 0;
    for (const auto& p : live_members(session)) count += p.name == name ? 1 : 0;
    return count;
}

std::optional<pid_t> find_named(pid_t session, const std::string& name) {
    for (const auto& p : live_members(session)) {
        if (p.name == name) return p.pid;
    }
    return std::nullopt;
}

// Bytes a process has written so far; -1 when unreadable.
int64_t bytes_written(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") return value;
    }
    return -1;
}

// Whether a process runs (a zombie has ended).
bool alive(pid_t pid) {
    for (const auto& p : processes()) {
        if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
    }
    return false;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
    for (const auto& p : processes()) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

// Programs that a command line starts so that they would outlive it: a
// background job, one that ignores the hang-up, one in a session of its own
// and one whose parent has exited. Each writes its pid into a file of the
// folder; the pids are killed at the end should a test leave them running.
class Escapees {
public:
    // The command that starts them (typed as one line).
    std::string command() const {
        const std::string d = folder_.path();
        return "sleep 1000 & echo $! > " + d + "/job; "
               "nohup sleep 1001 > /dev/null 2>&1 & echo $! > " + d + "/nohup; "
               "setsid sh -c 'echo $$ > " + d + "/setsid; exec sleep 1002' > /dev/null 2>&1 & "
               "(sleep 1003 > /dev/null 2>&1 & echo $! > " + d + "/orphan)";
    }

    // Waits until all four run as sleep and keeps their pids.
    bool wait_running() {
        return wait_until([&] {
            pids_.clear();
            for (const char* name : {"job", "nohup", "setsid", "orphan"}) {
                std::ifstream in(folder_.file(name));
                std::string line;
                if (!std::getline(in, line) || in.eof()) return false;  // not yet written whole
                const pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
                const auto info = process_info(pid);
                if (pid <= 0 || !info || info->name != "sleep" || !alive(pid)) return false;
                pids_[name] = pid;
            }
            return true;
        });
    }

    pid_t pid(const std::string& name) const { return pids_.at(name); }

    std::vector<std::string> running() const {
        std::vector<std::string> names;
        for (const auto& [name, pid] : pids_) {
            if (alive(pid)) names.push_back(name);
        }
        return names;
    }
    bool wait_all_gone() {
        return wait_until([&] { return running().empty(); });
    }

    ~Escapees() {
        for (const auto& [name, pid] : pids_) {
            const auto info = process_info(pid);
            if (info && info->name == "sleep") ::kill(pid, SIGKILL);
        }
    }

private:
    test::TempDir folder_;
    std::map<std::string, pid_t> pids_;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// ---------------------------------------------------------------------------
// A host and a viewer on one loopback connection

struct Link {
    std::unique_ptr<Connection> host;
    std::unique_ptr<Connection> viewer;
};

Link make_link() {
    Link link;
    Listener listener;
    std::string error;
    EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    std::string viewer_peer;
    std::string host_peer;
    const Socket viewer_socket =
        connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, viewer_peer, error, 10000);
    EXPECT_NE(viewer_socket, kInvalidSocket) << error;
    const Socket host_socket = listener.accept(host_peer, error);
    EXPECT_NE(host_socket, kInvalidSocket) << error;
    link.host = std::make_unique<Connection>(host_socket, host_peer, nullptr);
    link.viewer = std::make_unique<Connection>(viewer_socket, viewer_peer, nullptr);
    return link;
}

// The host's side as a session runs it: a receive loop on its own thread
// hands the shell messages to a ShellService that lives on that thread and
// is destroyed there when the connection ends.
class HostLoop {
public:
    explicit HostLoop(Connection& connection) : thread_([this, &connection] { run(connection); }) {}
    ~HostLoop() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<bool> allowed{true};

private:
    void run(Connection& connection) {
        ShellService service(connection);
        Message message;
        std::string error;
        connection.receive_timeout_ms.store(0);
        while (connection.receive(message, error)) {
            switch (static_cast<MessageType>(message.type)) {
                case MessageType::ShellOpen:
                case MessageType::ShellInput:
                case MessageType::ShellClose:
                    service.handle(message, allowed.load());
                    break;
                default:
                    break;
            }
        }
        connection.close();
    }

    std::thread thread_;
};

struct ExitNote {
    uint32_t code = 0;
    std::string text;
};

// The viewer's side: sends the shell requests and keeps each command line's
// output in a ShellScreen, as the viewer session does.
class Viewer {
public:
    explicit Viewer(Connection& connection) : connection_(connection) {
        connection_.receive_timeout_ms.store(20);
    }

    void open(uint32_t id, uint16_t columns = 80, uint16_t rows = 24) {
        PayloadWriter writer;
        writer.put_u32(id).put_u16(columns).put_u16(rows);
        ASSERT_TRUE(connection_.send(MessageType::ShellOpen, writer.bytes));
        screens_[id];
        exits_.erase(id);
    }
    void input(uint32_t id, const std::string& bytes) {
        PayloadWriter writer;
        writer.put_u32(id).put_bytes(bytes.data(), bytes.size());
        ASSERT_TRUE(connection_.send(MessageType::ShellInput, writer.bytes));
    }
    void close(uint32_t id) {
        PayloadWriter writer;
        writer.put_u32(id);
        ASSERT_TRUE(connection_.send(MessageType::ShellClose, writer.bytes));
    }

    // Takes messages until the condition holds or the time is up.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        while (!done()) {
            if (now_us() >= deadline) return false;
            Message message;
            std::string error;
            if (connection_.receive(message, error)) take(message);
        }
        return true;
    }

    // The finished lines of a command line's text.
    std::vector<std::string> lines(uint32_t id) const {
        std::vector<std::string> result;
        auto found = screens_.find(id);
        if (found == screens_.end()) return result;
        const std::string text = found->second.text(ShellScreen::kMaxLines);
        // Every line but the last, which is still being written (or is the
        // prompt): only finished lines count.
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(text.substr(start, end - start));
        }
        return result;
    }
    // The shell shows its prompt: the unfinished last line holds something.
    bool prompt_shown(uint32_t id) const {
        auto found = screens_.find(id);
        if (found == screens_.end()) return false;
        const std::string text = found->second.text(1);
        return !text.empty();
    }
    bool has_line(uint32_t id, const std::string& wanted) const {
        for (const auto& line : lines(id)) {
            if (line == wanted) return true;
        }
        return false;
    }
    // Output of a command typed ahead may follow the prompt on its line (a
    // shell without line editing prints the prompt, then runs the line the
    // terminal already echoed), so output counts at the end of a line too.
    // The tests choose output that their typed text does not end with.
    bool has_output(uint32_t id, const std::string& wanted) const {
        for (const auto& line : lines(id)) {
            if (line.size() >= wanted.size() &&
                line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
                return true;
            }
        }
        return false;
    }
    // What follows the marker on the last line that holds it. The typed
    // commands never hold a marker itself: they write '@' and the rest of
    // the marker with quotes between ("echo @'size='...").
    std::optional<std::string> value_after(uint32_t id, const std::string& marker) const {
        std::optional<std::string> value;
        for (const auto& line : lines(id)) {
            const std::size_t at = line.rfind(marker);
            if (at != std::string::npos) value = line.substr(at + marker.size());
        }
        return value;
    }
    bool wait_value(uint32_t id, const std::string& marker) {
        return pump_until([&] { return value_after(id, marker).has_value(); });
    }
    bool wait_output(uint32_t id, const std::string& wanted) {
        return pump_until([&] { return has_output(id, wanted); });
    }
    std::optional<ExitNote> exit_of(uint32_t id) const {
        auto found = exits_.find(id);
        if (found == exits_.end()) return std::nullopt;
        return found->second;
    }
    bool wait_exit(uint32_t id) {
        return pump_until([&] { return exits_.count(id) != 0; });
    }
    // The pid of the shell, which is also the id of its session.
    pid_t shell_pid(uint32_t id) {
        input(id, "echo @'shell-pid='$$\r");
        std::optional<std::string> value;
        pump_until([&] { return (value = value_after(id, "@shell-pid=")).has_value(); });
        return value ? static_cast<pid_t>(std::atol(value->c_str())) : 0;
    }
    uint64_t output_bytes() const { return output_bytes_; }
    // A command line's whole text, for failure messages.
    std::string dump(uint32_t id) const {
        auto found = screens_.find(id);
        std::string text = found == screens_.end() ? "" : found->second.text(40);
        auto note = exit_of(id);
        if (note) text += "\n[exit " + std::to_string(note->code) + " " + note->text + "]";
        return text;
    }

private:
    void take(const Message& message) {
        PayloadReader reader(message.payload);
        const uint32_t id = reader.get_u32();
        if (!reader.ok) return;
        if (message.type == static_cast<uint8_t>(MessageType::ShellOutput)) {
            output_bytes_ += reader.remaining();
            screens_[id].feed(reinterpret_cast<const char*>(message.payload.data() + reader.pos),
                              reader.remaining());
        } else if (message.type == static_cast<uint8_t>(MessageType::ShellExit)) {
            ExitNote note;
            note.code = reader.get_u32();
            note.text = reader.get_string();
            exits_[id] = note;
        }
    }

    Connection& connection_;
    std::map<uint32_t, ShellScreen> screens_;
    std::map<uint32_t, ExitNote> exits_;
    uint64_t output_bytes_ = 0;
};

// Shells start in a fresh, empty home folder, so that they read none of the
// start-up files of the account that runs the tests (which may be slow).
class FreshHome : public ::testing::Test {
protected:
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
};

class ShellServiceTest : public FreshHome {
protected:
    Link link = make_link();
    HostLoop host{*link.host};
    Viewer viewer{*link.viewer};

    void TearDown() override {
        link.viewer->close();
        host.join();
    }
};

// ---------------------------------------------------------------------------

TEST_F(ShellServiceTest, TypedCommandRunsAndIsEchoedOnce) {
    viewer.open(1, 100, 30);
    // Typed ahead of the shell, input is echoed by the terminal and again by
    // a shell that edits its command line; at the prompt only once.
    ASSERT_TRUE(viewer.pump_until([&] { return viewer.prompt_shown(1); }));
    viewer.input(1, "echo hi\r");
    ASSERT_TRUE(viewer.pump_until([&] { return viewer.has_line(1, "hi"); }));
    int echoed = 0;
    for (const auto& line : viewer.lines(1)) {
        const std::string typed = "echo hi";
        if (line.size() >= typed.size() && line.compare(line.size() - typed.size(), typed.size(), typed) == 0) {
            ++echoed;
        }
    }
    std::string all;
    for (const auto& line : viewer.lines(1)) all += "[" + line + "]\n";
    EXPECT_EQ(echoed, 1) << "the terminal echoes; the host adds no echo of its own\n" << all;
    EXPECT_FALSE(viewer.exit_of(1));
}

TEST_F(ShellServiceTest, TerminalHasTheViewersSizeAndNothingOfTheHost) {
    viewer.open(1, 100, 30);
    viewer.input(1, "echo @'size='$(stty size); echo @'term='$TERM; echo @'fds='$(ls /proc/self/fd)\r");
    ASSERT_TRUE(viewer.wait_value(1, "@fds="));
    EXPECT_EQ(viewer.value_after(1, "@term="), "dumb");
    EXPECT_EQ(viewer.value_after(1, "@size="), "30 100");
    // The terminal on 0, 1 and 2, and ls's own look at the folder; none of
    // the test's sockets or the service's descriptors.
    EXPECT_EQ(viewer.value_after(1, "@fds="), "0 1 2 3");
}

TEST_F(ShellServiceTest, ShellOpenWithoutSizeGetsADefaultTerminal) {
    PayloadWriter writer;
    writer.put_u32(7);
    ASSERT_TRUE(link.viewer->send(MessageType::ShellOpen, writer.bytes));
    viewer.input(7, "echo @'size='$(stty size)\r");
    ASSERT_TRUE(viewer.wait_value(7, "@size="));
    EXPECT_EQ(viewer.value_after(7, "@size="), "24 80");
}

TEST_F(ShellServiceTest, ExitEndsTheCommandLineWithItsCode) {
    viewer.open(1);
    viewer.input(1, "exit 3\r");
    ASSERT_TRUE(viewer.wait_exit(1));
    EXPECT_EQ(viewer.exit_of(1)->code, 3u);
    EXPECT_EQ(viewer.exit_of(1)->text, "");

    // The ended command line keeps its place until it is closed.
    viewer.input(1, "echo ignored\r");
    viewer.open(1);
    ASSERT_TRUE(viewer.wait_exit(1));
    EXPECT_EQ(viewer.exit_of(1)->text, "too many command lines");
    viewer.close(1);
    viewer.open(1);
    viewer.input(1, "echo again-$((1+1))\r");
    ASSERT_TRUE(viewer.wait_output(1, "again-2"));
    EXPECT_FALSE(viewer.exit_of(1));
}

TEST_F(ShellServiceTest, CtrlCInterruptsTheProgramAndTheShellGoesOn) {
    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0);
    viewer.input(1, "sleep 100\r");
    ASSERT_TRUE(wait_until([&] { return count_named(shell, "sleep") == 1; }));

    viewer.input(1, "\x03");
    ASSERT_TRUE(wait_until([&] { return count_named(shell, "sleep") == 0; }));
    viewer.input(1, "echo back-$((40+2))\r");
    ASSERT_TRUE(viewer.wait_output(1, "back-42"));
    EXPECT_EQ(viewer.shell_pid(1), shell) << "the same shell answers";
    EXPECT_FALSE(viewer.exit_of(1));
}

TEST_F(ShellServiceTest, CloseEndsEverythingTheShellStartedWithoutShellExit) {
    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0);
    // A background job that ignores the hang-up and a program in the foreground.
    viewer.input(1, "(trap '' HUP; exec sleep 1002) & sleep 1000\r");
    ASSERT_TRUE(wait_until([&] { return count_named(shell, "sleep") == 2; }));

    viewer.close(1);
    EXPECT_TRUE(wait_until([&] { return live_members(shell).empty(); }))
        << live_members(shell).size() << " processes left";

    // Requests are handled in order, so the reopened command line's output
    // comes after anything the closed one could still have sent.
    viewer.open(1);
    viewer.input(1, "echo reopened-$((3*3))\r");
    ASSERT_TRUE(viewer.wait_output(1, "reopened-9"));
    EXPECT_FALSE(viewer.exit_of(1)) << "a closed command line sends no ShellExit";
}

TEST_F(ShellServiceTest, CloseEndsProgramsThatLeftTheCommandLine) {
    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0);
    Escapees escapees;
    viewer.input(1, escapees.command() + "\r");
    ASSERT_TRUE(escapees.wait_running()) << viewer.dump(1);
    EXPECT_NE(process_info(escapees.pid("setsid"))->session, shell) << "it left the shell's session";

    viewer.close(1);
    EXPECT_TRUE(escapees.wait_all_gone()) << "still running: " << joined(escapees.running());
}

TEST_F(ShellServiceTest, AtMostFourCommandLines) {
    for (uint32_t id = 1; id <= 4; ++id) viewer.open(id);
    viewer.open(5);
    ASSERT_TRUE(viewer.wait_exit(5));
    EXPECT_EQ(viewer.exit_of(5)->code, 1u);
    EXPECT_EQ(viewer.exit_of(5)->text, "too many command lines");

    viewer.open(2);  // an id that is open
    ASSERT_TRUE(viewer.wait_exit(2));
    EXPECT_EQ(viewer.exit_of(2)->text, "too many command lines");

    viewer.close(3);
    viewer.open(5);
    viewer.input(5, "echo five-$((2+3))\r");
    ASSERT_TRUE(viewer.wait_output(5, "five-5"));
    EXPECT_FALSE(viewer.exit_of(5));
    viewer.input(4, "echo four-$((2+2))\r");
    ASSERT_TRUE(viewer.wait_output(4, "four-4"));
}

TEST_F(ShellServiceTest, WithoutPermissionOpenIsRefusedInputDroppedAndCloseWorks) {
    host.allowed.store(false);
    viewer.open(1);
    ASSERT_TRUE(viewer.wait_exit(1));
    EXPECT_EQ(viewer.exit_of(1)->code, 1u);
    EXPECT_EQ(viewer.exit_of(1)->text, "not allowed in this session");

    host.allowed.store(true);
    viewer.open(2);
    const pid_t shell = viewer.shell_pid(2);
    ASSERT_GT(shell, 0);
    host.allowed.store(false);
    viewer.input(2, "echo nope-$((1+1))\r");
    // The flag is read when each message is handled: wait until the input
    // above has been, by a message that needs no permission to be answered.
    viewer.open(9);
    ASSERT_TRUE(viewer.wait_exit(9));
    host.allowed.store(true);
    viewer.input(2, "echo yes-$((1+2))\r");
    ASSERT_TRUE(viewer.wait_output(2, "yes-3"));
    EXPECT_FALSE(viewer.has_output(2, "nope-2"));

    host.allowed.store(false);
    viewer.close(2);
    EXPECT_TRUE(wait_until([&] { return live_members(shell).empty(); }));
}

TEST_F(ShellServiceTest, InputOfMoreThan64KiBIsDroppedWhole) {
    viewer.open(1);
    // A command and a comment that fills the input up to the size asked for.
    auto command = [](const std::string& text, std::size_t size) {
        std::string line = text + " #";
        line.append(size - line.size() - 1, 'x');
        line.push_back('\r');
        return line;
    };
    viewer.input(1, command("echo over-$((2+2))", ShellService::kMaxInput + 1));
    viewer.input(1, command("echo at-$((3+3))", ShellService::kMaxInput));
    ASSERT_TRUE(viewer.wait_output(1, "at-6"));
    EXPECT_FALSE(viewer.has_output(1, "over-4"));
}

TEST_F(ShellServiceTest, InputForAProgramThatDoesNotReadNeverHoldsUpTheSession) {
    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0);
    viewer.input(1, "sleep 1000\r");
    ASSERT_TRUE(wait_until([&] { return count_named(shell, "sleep") == 1; }));
    // Whole lines fill the terminal's input buffer, and then the terminal
    // takes no more: a write to it would wait as long as the program runs.
    std::string lines;
    while (lines.size() + 100 <= ShellService::kMaxInput) lines += std::string(99, 'a') + "\r";
    for (int i = 0; i < 40; ++i) viewer.input(1, lines);

    // The session still answers: another command line opens and runs.
    viewer.open(2);
    viewer.input(2, "echo two-$((1+1))\r");
    ASSERT_TRUE(viewer.wait_output(2, "two-2"));
    viewer.close(1);
    EXPECT_TRUE(wait_until([&] { return live_members(shell).empty(); }));
}

TEST_F(ShellServiceTest, OutputFloodKeepsTheHostsQueueBounded) {
    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0);
    const int64_t bound = ShellService::kQueueLimit + 16 * 1024;
    int64_t most_queued = 0;
    auto sample = [&] { most_queued = std::max(most_queued, link.host->queued_bytes.load()); };

    viewer.input(1, "yes\r");
    // The viewer takes nothing now. Once its connection's inbox is full the
    // host can send no more, and its queue fills up to the limit.
    ASSERT_TRUE(wait_until([&] {
        sample();
        return link.host->queued_bytes.load() >= ShellService::kQueueLimit;
    }, 120000));
    std::optional<pid_t> yes;
    ASSERT_TRUE(wait_until([&] { return (yes = find_named(shell, "yes")).has_value(); }));
    // The program stops writing: it waits on its terminal, which the host no
    // longer reads. (Were the output not held back, it would keep writing
    // and the host's queue would grow without end.)
    int64_t last = -1;
    int unchanged = 0;
    const int64_t deadline = now_us() + 60'000'000;
    while (unchanged < 5 && now_us() < deadline) {
        sample();
        const int64_t written = bytes_written(*yes);
        unchanged = written == last ? unchanged + 1 : 0;
        last = written;
        nap(50);
        if (most_queued > bound) break;
    }
    sample();
    EXPECT_EQ(unchanged, 5) << "the flood did not stop";
    EXPECT_LE(most_queued, bound);

    // Ctrl+C reaches the program while its output is held back, and the
    // shell answers once the viewer reads again.
    viewer.input(1, "\x03");
    viewer.input(1, "echo done-$((6*7))\r");
    ASSERT_TRUE(viewer.pump_until([&] {
        sample();
        return viewer.has_output(1, "done-42");
    }, 120000));
    EXPECT_LE(most_queued, bound);
    EXPECT_EQ(count_named(shell, "yes"), 0);
    EXPECT_GE(viewer.output_bytes(), static_cast<uint64_t>(Connection::kInboxLimit / 2));
}

using ShellServiceEnd = FreshHome;

TEST_F(ShellServiceEnd, DestroyingTheServiceEndsEveryCommandLine) {
    Link link = make_link();
    HostLoop host(*link.host);
    Viewer viewer(*link.viewer);
    viewer.open(1);
    viewer.open(2);
    const pid_t first = viewer.shell_pid(1);
    const pid_t second = viewer.shell_pid(2);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    viewer.input(1, "sleep 1000\r");
    viewer.input(2, "sleep 1001 & cat\r");
    ASSERT_TRUE(wait_until([&] { return count_named(first, "sleep") == 1 && count_named(second, "cat") == 1; }));

    // The session ends: its connection closes and the service is destroyed.
    link.viewer->close();
    host.join();
    EXPECT_TRUE(live_members(first).empty());
    EXPECT_TRUE(live_members(second).empty());
}

TEST_F(ShellServiceEnd, CommandLinesDieWithTheHostProcess) {
    ChildProcess program(test::test_program("shell_host_program"), {});
    ASSERT_TRUE(program.started());
    std::string line;
    ASSERT_TRUE(program.read_line(line, kWaitMs)) << "no shell from the helper";
    ASSERT_EQ(line.compare(0, 10, "shell-pid="), 0) << line;
    const pid_t shell = static_cast<pid_t>(std::atol(line.c_str() + 10));
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(shell, "sleep") == 1; }));

    program.kill_now(SIGKILL);
    program.wait(kWaitMs);
    EXPECT_TRUE(wait_until([&] { return live_members(shell).empty(); }))
        << live_members(shell).size() << " processes left";
}

TEST_F(ShellServiceEnd, ProgramsThatLeftTheCommandLineDieWithTheKilledHost) {
    struct Case {
        const char* label;
        int signal_number;
        bool whole_group;  // as a terminal's Ctrl+C: the host and the processes of its group
    } cases[] = {
        {"SIGKILL", SIGKILL, false},
        {"Ctrl+C on the host's terminal", SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Escapees escapees;
        ChildProcess program(test::test_program("shell_host_program"), {escapees.command()});
        ASSERT_TRUE(program.started());
        std::string line;
        ASSERT_TRUE(program.read_line(line, kWaitMs)) << "no shell from the helper";
        ASSERT_EQ(line.compare(0, 10, "shell-pid="), 0) << line;
        ASSERT_TRUE(escapees.wait_running());

        if (c.whole_group) {
            // The shell is in a session of its own; whatever stands between
            // it and the host is in the host's group.
            const pid_t shell = static_cast<pid_t>(std::atol(line.c_str() + 10));
            std::ifstream in("/proc/" + std::to_string(shell) + "/stat");
            std::string text;
            ASSERT_TRUE(std::getline(in, text));
            std::istringstream fields(text.substr(text.rfind(')') + 1));
            char state = 0;
            long parent = 0;
            fields >> state >> parent;
            if (parent != program.pid()) ::kill(static_cast<pid_t>(parent), c.signal_number);
        }
        program.kill_now(c.signal_number);
        program.wait(kWaitMs);
        EXPECT_TRUE(escapees.wait_all_gone()) << "still running: " << joined(escapees.running());
    }
}

// ---------------------------------------------------------------------------
// Running as system

TEST_F(ShellServiceTest, AsSystemTheShellRunsAsTheSignedInUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("qevtestshell");
    ASSERT_TRUE(user.ok()) << "useradd failed";
    SystemMode system(user.uid);
    ASSERT_TRUE(running_as_system());

    viewer.open(1);
    const pid_t shell = viewer.shell_pid(1);
    ASSERT_GT(shell, 0) << viewer.dump(1);
    viewer.input(1, "echo @'ids='$(id -ru)/$(id -u)/$(id -rg)/$(id -g)/$(id -G); echo @'home='$(pwd) $USER; "
                    "echo @'tty='$(stat -c %U $(tty))\r");
    ASSERT_TRUE(viewer.wait_value(1, "@tty=")) << viewer.dump(1);
    const std::string u = std::to_string(user.uid);
    const std::string g = std::to_string(user.gid);
    EXPECT_EQ(viewer.value_after(1, "@ids="), u + "/" + u + "/" + g + "/" + g + "/" + g);
    EXPECT_EQ(viewer.value_after(1, "@home="), user.home + " " + user.name());
    EXPECT_EQ(viewer.value_after(1, "@tty="), user.name()) << "the terminal belongs to the user";
    viewer.close(1);
    EXPECT_TRUE(wait_until([&] { return live_members(shell).empty(); }));
}

TEST_F(ShellServiceTest, AsSystemWithNobodySignedInTheShellIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SystemMode system(std::nullopt);
    viewer.open(1);
    ASSERT_TRUE(viewer.wait_exit(1));
    EXPECT_EQ(viewer.exit_of(1)->code, 1u);
    EXPECT_EQ(viewer.exit_of(1)->text, "nobody is signed in at that computer");
}

TEST_F(ShellServiceTest, RootStartedByHandActsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SystemMode by_hand(65534, false);  // someone else at the seat; no agent
    viewer.open(1);
    viewer.input(1, "echo @'uid='$(id -u)\r");
    ASSERT_TRUE(viewer.wait_value(1, "@uid="));
    EXPECT_EQ(viewer.value_after(1, "@uid="), "0");
}

}  // namespace
}  // namespace remote
