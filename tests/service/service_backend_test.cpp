// The plain backend against what can go wrong around the running service: a
// local user's locks in the run folder, an install folder reached through a
// link, and a service process that dies.

#include "service/service_backend.h"

#include "tests/service/service_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remote {
namespace {

using test::ChildProcess;
using test::ChildSetup;
using test::file_text;
using test::parent_of;
using test::process_running;
using test::processes_of;
using test::RunResult;
using test::ServiceRoot;
using test::TestUser;
using test::wait_until;
using test::write_file;

// The pids of the stand-in agents that started, in order.
std::vector<long> agent_starts(const ServiceRoot& root) {
    std::vector<long> pids;
    std::istringstream in(file_text(root.data_dir() + "/stand-in.log"));
    std::string what;
    long pid = 0;
    std::string rest;
    while (in >> what >> pid && std::getline(in, rest)) {
        if (what == "started") pids.push_back(pid);
    }
    return pids;
}

// The service's environment with the stand-in agent on a console, and more.
std::vector<std::string> service_env(const ServiceRoot& root, const std::vector<std::string>& more = {}) {
    write_file(root.console_file(), "DISPLAY=:7\nXAUTHORITY=\n");
    std::vector<std::string> env = root.env();
    env.push_back(std::string("QEV_CONNECT_AGENT_PROGRAM=") + QEV_STAND_IN_AGENT);
    for (const std::string& entry : more) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (std::string& old : env) {
            if (old.compare(0, name.size(), name) == 0) old = entry;
        }
        if (std::find(env.begin(), env.end(), entry) == env.end()) env.push_back(entry);
    }
    return env;
}

long recorded_pid(const ServiceRoot& root) { return std::atol(file_text(root.run_dir() + "/service.pid").c_str()); }

// Holds a shared lock, as another user, on everything in a folder that this
// user can open, the folder included; says "locked NAME" or "refused NAME"
// for each, then "ready", and keeps the locks until its input ends.
constexpr const char* kHoldLocks =
    "cd \"$1\" || exit 1\n"
    "shopt -s nullglob dotglob\n"
    "for name in . *; do\n"
    "  if exec {fd}<\"$name\" 2>/dev/null && flock -s -n \"$fd\"; then echo \"locked $name\";\n"
    "  else echo \"refused $name\"; fi\n"
    "done\n"
    "echo ready\n"
    "read -r _\n";

TEST(PlainServiceBackend, AnotherUsersLocksInTheRunFolderDoNotKeepTheServiceFromStarting) {
    TestUser user("qevtestsvclock");
    ASSERT_TRUE(user.ok());
    ServiceRoot root;
    ASSERT_EQ(root.run({"install"}).code, 0);
    // A service that was killed outright leaves its files in the run folder.
    const long service = recorded_pid(root);
    ASSERT_GT(service, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return root.run({"status"}).out == "stopped\n" && processes_of(root).empty(); }));

    ChildSetup as_user;
    as_user.as = test::RunAs{user.uid, user.gid};
    ChildProcess holder("/bin/bash", {"-c", kHoldLocks, "holder", root.run_dir()}, as_user);
    std::string held;
    std::string line;
    while (line != "ready\n" && holder.read_line(line, 30000)) held += line;
    ASSERT_EQ(line, "ready\n") << held;
    ASSERT_NE(held.find("locked .\n"), std::string::npos) << "the folder itself is open to everyone: " << held;
    EXPECT_NE(held.find("refused service.lock\n"), std::string::npos) << held;

    const RunResult started = root.run({"install"});
    EXPECT_EQ(started.code, 0) << started.err << "\nwhile the other user held:\n" << held;
    EXPECT_EQ(root.run({"status"}).out, "running\n");
    EXPECT_EQ(root.run({"status"}, "", test::RunAs{user.uid, user.gid}).out, "running\n")
        << "every user sees that it runs";
}

TEST(PlainServiceBackend, AnInstallFolderReachedThroughALinkStillFindsTheRunningService) {
    ServiceRoot root;
    ASSERT_EQ(::symlink((root.path() + "/opt").c_str(), (root.path() + "/linked-opt").c_str()), 0);
    const std::vector<std::string> env =
        service_env(root, {"QEV_CONNECT_INSTALL_DIR=" + root.path() + "/linked-opt/qev-connect"});
    const auto service = [&](const std::vector<std::string>& args) {
        return test::run_program(test::service_program(), args, env);
    };

    RunResult result = service({"install"});
    ASSERT_EQ(result.code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return agent_starts(root).size() == 1; })) << root.log();
    const long first = recorded_pid(root);

    // Installing again replaces the service that runs.
    result = service({"install"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_FALSE(process_running(first)) << "the first service was found and stopped";
    EXPECT_FALSE(process_running(agent_starts(root)[0])) << "and its agent with it";
    ASSERT_TRUE(wait_until([&] { return agent_starts(root).size() == 2; })) << root.log();

    result = service({"uninstall"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "removed (this computer keeps its ID for a later install)\n");
    EXPECT_EQ(processes_of(root), std::vector<long>{}) << "the service and its agent have ended";
    EXPECT_EQ(service({"status"}).out, "not installed\n");
}

// Traces a process that is not this one's child and holds it as it asks
// to exit: its program has finished (and let go of what it held), yet the
// process still runs, and a kill still ends it. Every signal on the way is
// passed on.
class ExitHold {
public:
    explicit ExitHold(long pid) : pid_(static_cast<pid_t>(pid)) {
        traced_ = ::ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0 &&
                  ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0;
        if (!traced_) error_ = std::strerror(errno);
    }
    ~ExitHold() {
        if (!traced_) return;
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        // Takes its last report when it ended while traced.
        int status = 0;
        ::waitpid(pid_, &status, __WALL | WNOHANG);
    }
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;

    bool traced() const { return traced_; }
    const std::string& error() const { return error_; }

    // Waits until the process stops on its way into exit_group; false when
    // it ended otherwise.
    bool wait_for_exit() {
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, __WALL) != pid_) return false;
            if (!WIFSTOPPED(status)) {
                traced_ = false;
                return false;
            }
            long pass_on = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_exit_group) {
                    return true;
                }
            } else if (status >> 16 == 0) {
                pass_on = WSTOPSIG(status);  // a signal on its way in
            }
            ::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(pass_on));
        }
    }

private:
    pid_t pid_;
    bool traced_ = false;
    std::string error_;
};

TEST(PlainServiceBackend, UninstallReturnsOnlyOnceTheServicesProcessHasEnded) {
    ServiceRoot root;
    const std::vector<std::string> env = service_env(root);
    RunResult result = test::run_program(test::service_program(), {"install"}, env);
    ASSERT_EQ(result.code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return agent_starts(root).size() == 1; })) << root.log();
    const long service = recorded_pid(root);
    ASSERT_GT(service, 0);

    // The service is held as it exits: after it let go of its lock and pid
    // file, before its process ends. Only a kill ends it from there, which
    // uninstall sends when the service takes too long to end.
    ExitHold hold(service);
    if (!hold.traced()) GTEST_SKIP() << "the service cannot be traced here: " << hold.error();
    ChildSetup setup;
    setup.extra_env = env;
    setup.drop_env_prefix = "QEV_CONNECT_";
    setup.capture_stderr = true;
    ChildProcess uninstall(test::service_program(), {"uninstall"}, setup);
    ASSERT_TRUE(hold.wait_for_exit()) << root.log();
    EXPECT_NE(root.log().find("service stopped\n"), std::string::npos) << root.log();

    const ChildProcess::Outputs outputs = uninstall.read_outputs(120000);
    EXPECT_EQ(uninstall.wait(120000), 0) << outputs.err;
    EXPECT_FALSE(process_running(service)) << "uninstall returned while the service's process still ran";
    EXPECT_EQ(processes_of(root), std::vector<long>{});
}

TEST(PlainServiceBackend, AServiceThatDiesStartsAgainAndAStoppedOneStaysStopped) {
    ServiceRoot root;
    // Restarts after 50 ms instead of 5 s.
    const std::vector<std::string> env = service_env(root, {"QEV_CONNECT_SERVICE_RESTART_MS=50,50,50"});
    const auto service = [&](const std::vector<std::string>& args) {
        return test::run_program(test::service_program(), args, env);
    };
    RunResult result = service({"install"});
    ASSERT_EQ(result.code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return agent_starts(root).size() == 1; })) << root.log();

    // The process that runs the agent is the service; it dies.
    const long dead = parent_of(agent_starts(root)[0]);
    ASSERT_GT(dead, 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(dead), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return agent_starts(root).size() == 2; })) << root.log();
    const long again = parent_of(agent_starts(root)[1]);
    EXPECT_NE(again, dead);
    EXPECT_EQ(service({"status"}).out, "running\n");
    EXPECT_NE(root.log().find("service ended (code 137), starting it again in 50 ms\n"), std::string::npos)
        << root.log();

    // Stopped on purpose, nothing starts again.
    result = service({"uninstall"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(processes_of(root), std::vector<long>{});
    EXPECT_FALSE(process_running(again));
    const std::string log = root.log();
    EXPECT_EQ(log.substr(log.size() - 16), "service stopped\n") << log;
}

}  // namespace
}  // namespace remote
