// The background service as an administrator runs it: installed into a
// temporary root with the plain backend, it starts the real qev-connect as
// its agent on an X server that admits only holders of its authority file
// (standing in for the console's X session); the agent registers at the test
// ID/relay server and qev-connect-probe reaches it there by its ID.

#if defined(QEV_CONNECT_PROGRAM) && defined(QEV_PROBE_PROGRAM)

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/platform.h"

#include "app/agent_status.h"
#include "app/local_channel.h"
#include "tests/service/service_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "tests/support/xvfb.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::RunResult;
using test::ServiceRoot;
using test::wait_until;

// Generous deadline for a start, a registration or a probe's run.
constexpr int kDeadlineMs = 60000;
// The service's first restart delay after an agent ended.
constexpr int kFirstRestartDelayMs = 1000;

// The agent's status as its channel carries it; one connection is kept open
// and made again when the agent it led to has gone.
class AgentChannel {
public:
    // Waits until the latest status satisfies done; that status, or nothing.
    std::optional<AgentStatus> wait_for(const std::function<bool(const AgentStatus&)>& done,
                                        int deadline_ms = kDeadlineMs) {
        const bool ok = wait_until(
            [&] {
                take();
                return latest_ && done(*latest_);
            },
            deadline_ms);
        return ok ? latest_ : std::nullopt;
    }
    std::optional<AgentStatus> latest() const { return latest_; }

private:
    void take() {
        if (!client_.connected()) {
            std::string error;
            if (!client_.connect("QEVConnectAgent", true, error)) return;
        }
        for (const local::Event& e : client_.take_events()) {
            if (e.kind != 1) continue;
            if (std::optional<AgentStatus> status = parse_agent_status(e.payload)) latest_ = status;
        }
    }

    local::Client client_;
    std::optional<AgentStatus> latest_;
};

using test::process_running;
using test::processes_of;

class ServiceEndToEnd : public ::testing::Test {
protected:
    ServiceEndToEnd() {
        // An ID of its own: the probe asks the local network for the ID
        // first, where hosts of other tests may answer for the usual ones.
        std::random_device random;
        server.set_first_id(static_cast<int>(100000000 + random() % 800000000));
        test::write_authority(authority);
    }

    ~ServiceEndToEnd() override {
        // Whatever a failed test left running goes with the root.
        root.run({"uninstall"});
    }

    void SetUp() override {
        ASSERT_TRUE(console.ok());
        test::write_file(root.console_file(), "DISPLAY=" + console.display() + "\nXAUTHORITY=" + authority + "\n");
        // The user's folder that install takes the settings from: the test
        // server, no direct listener (viewers come through the relay), and
        // approval asked for, which the unattended password skips.
        ::chmod(user.path().c_str(), 0700);
        test::write_file(user.file("settings.conf"), "server=" + server.address() + "\nserver_fp=" +
                                                         server.fingerprint() + "\ndirect=0\nask_consent=1\n");
    }

    RunResult service(const std::vector<std::string>& args, const std::string& input = {}) {
        return root.run(args, input, std::nullopt, {"QEV_CONNECT_AGENT_PROGRAM=" + std::string(QEV_CONNECT_PROGRAM)});
    }

    RunResult install() { return service({"install", "--from-config", user.path()}); }

    // The probe by the agent's ID through the test server; its two outputs
    // joined, and its exit code.
    RunResult probe(const std::string& id, const std::string& password) {
        ChildProcess child("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", QEV_PROBE_PROGRAM, id, password, "--server",
                                       server.address(), "--server-fp", server.fingerprint(), "--seconds", "1"});
        RunResult result;
        result.out = child.read_rest(kDeadlineMs);
        result.code = child.wait(kDeadlineMs);
        return result;
    }

    std::string diagnostics() const {
        return "\nservice.log:\n" + root.log() + "\nagent.log:\n" + test::file_text(root.data_dir() + "/public/agent.log");
    }

    ServiceRoot root;
    test::TempDir user;
    std::string authority = root.path() + "/console.auth";
    test::Xvfb console{640, 480, {"-auth", authority}};
    test::TestServer server;
    test::ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", root.run_dir().c_str()};
    AgentChannel channel;
};

const auto registered = [](const AgentStatus& s) { return !s.id.empty() && s.pid != 0; };

TEST_F(ServiceEndToEnd, TheUnattendedPasswordAdmitsWithoutApprovalUntilItIsCleared) {
    const RunResult installed = install();
    ASSERT_EQ(installed.code, 0) << installed.err;
    std::optional<AgentStatus> status = channel.wait_for(registered);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_FALSE(status->unattended);
    std::string digits;
    for (char c : status->id)
        if (c >= '0' && c <= '9') digits.push_back(c);
    EXPECT_TRUE(server.online(digits)) << status->id;

    // The password only on standard input.
    const RunResult set = service({"set-password", "-"}, "unattended-e2e-pw\n");
    ASSERT_EQ(set.code, 0) << set.err;
    status = channel.wait_for([&](const AgentStatus& s) { return registered(s) && s.unattended; });
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(status->password, "");
    // Approval is on, and nobody answers it: only the unattended password
    // lets the probe in.
    RunResult probed = probe(status->id, "unattended-e2e-pw");
    EXPECT_EQ(probed.code, 0) << probed.out << diagnostics();
    EXPECT_NE(probed.out.find("connected to "), std::string::npos) << probed.out;

    const RunResult cleared = service({"clear-password"});
    ASSERT_EQ(cleared.code, 0) << cleared.err;
    status = channel.wait_for([&](const AgentStatus& s) { return registered(s) && !s.unattended; });
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(status->password.size(), 6u) << "a random password takes its place";
    probed = probe(status->id, "unattended-e2e-pw");
    EXPECT_EQ(probed.code, 1) << probed.out;
    EXPECT_EQ(probed.out.find("connected to "), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find("connect failed: "), std::string::npos) << probed.out;

    const std::string agent_log = test::file_text(root.data_dir() + "/public/agent.log");
    EXPECT_EQ(agent_log.find("unattended-e2e-pw"), std::string::npos) << agent_log;
    EXPECT_EQ(test::file_text(root.data_dir() + "/settings.conf").find("unattended-e2e-pw"), std::string::npos);
}

TEST_F(ServiceEndToEnd, AKilledAgentServesAgainAndUninstallLeavesNothingRunning) {
    RunResult status = service({"status"});
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.out, "not installed\n");

    const RunResult installed = install();
    ASSERT_EQ(installed.code, 0) << installed.err;
    status = service({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, "running\n");
    ASSERT_EQ(service({"set-password", "-"}, "unattended-e2e-pw\n").code, 0);
    const std::optional<AgentStatus> first =
        channel.wait_for([&](const AgentStatus& s) { return registered(s) && s.unattended; });
    ASSERT_TRUE(first) << diagnostics();

    ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
    const std::optional<AgentStatus> second = channel.wait_for(
        [&](const AgentStatus& s) { return registered(s) && s.pid != first->pid; }, kFirstRestartDelayMs + kDeadlineMs);
    ASSERT_TRUE(second) << diagnostics();
    EXPECT_FALSE(process_running(first->pid));
    EXPECT_TRUE(second->unattended) << "the new agent reads the stored password";
    const RunResult probed = probe(second->id, "unattended-e2e-pw");
    EXPECT_EQ(probed.code, 0) << probed.out << diagnostics();
    EXPECT_NE(root.log().find("agent ended (code 137)\n"), std::string::npos) << root.log();

    // The service runs the agent from a worker process that it restarts.
    const long service_pid = std::stol("0" + test::file_text(root.run_dir() + "/service.pid"));
    ASSERT_GT(service_pid, 0);
    const long worker = test::parent_of(second->pid);
    EXPECT_EQ(test::parent_of(worker), service_pid);
    std::vector<long> expected = {service_pid, worker, second->pid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(processes_of(root), expected);

    const RunResult removed = service({"uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    // All three have ended by the time uninstall returns.
    EXPECT_FALSE(process_running(service_pid));
    EXPECT_FALSE(process_running(worker));
    EXPECT_FALSE(process_running(second->pid));
    EXPECT_EQ(processes_of(root), std::vector<long>{});
    status = service({"status"});
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.out, "not installed\n");
}

// ---------------------------------------------------------------- another user's clients on the display

// The agent runs as root on the console's display, where every client may
// own any selection and map, click and type into any window. A client of
// another user owns the selection where a session-bus autolaunch looks for
// root's bus, with an address that runs a command; stand-ins for dbus-launch
// and xdg-open come first on the agent's paths (overlaid in a private mount
// namespace of the service, never the machine's own /usr). Neither at the
// agent's start nor at its restart after the client ended its connection
// does anything look for a bus, and the client, mapping, clicking and typing
// into every window of the agent, finds no main window, changes no setting
// and starts no program.
class AgentOnTheConsoleDisplay : public ServiceEndToEnd {
protected:
    void SetUp() override {
        ServiceEndToEnd::SetUp();
        ASSERT_TRUE(intruder.ok());
        ::chmod(marks.path().c_str(), 0777);
        ::chmod(stand_ins.path().c_str(), 0755);
        // The address of the selection's owner, as the bus library would run it.
        unixexec_address = "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + marks.file("unixexec-ran");
        // The stand-in answers as dbus-launch does with the owner's address
        // (binary syntax: the address and a zero byte).
        stand_in("dbus-launch", "printf '%s\\000' '" + unixexec_address + "'\n");
        stand_in("xdg-open", "");
        // The other user's way onto the display: its own copy of the cookie.
        test::write_file(intruder_authority, test::file_text(authority));
        ASSERT_EQ(::chown(intruder_authority.c_str(), intruder.uid, intruder.gid), 0);
    }

    void stand_in(const std::string& name, const std::string& more) {
        const std::string path = stand_ins.file(name);
        test::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + marks.file(name + "-ran") + "'\n" + more);
        ::chmod(path.c_str(), 0755);
    }

    // The service installed as by its command, run in a mount namespace of
    // its own where the stand-ins lie over /usr/bin (where the bus library
    // finds dbus-launch) and /usr/local/sbin (first on the agent's path).
    RunResult install_with_stand_ins() {
        std::string script;
        for (const char* folder : {"/usr/bin", "/usr/local/sbin"})
            script += std::string("mount -t overlay qev-stand-ins -o lowerdir=") + stand_ins.path() + ":" + folder +
                      " " + folder + " && ";
        script += "exec \"$0\" \"$@\"";
        std::vector<std::string> env = root.env();
        env.push_back("QEV_CONNECT_AGENT_PROGRAM=" + std::string(QEV_CONNECT_PROGRAM));
        return test::run_program("/usr/bin/unshare",
                                 {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                  test::service_program(), "install", "--from-config", user.path()},
                                 env);
    }

    test::ChildSetup as_intruder() const {
        test::ChildSetup setup;
        setup.extra_env = {"DISPLAY=" + console.display(), "XAUTHORITY=" + intruder_authority};
        setup.as = test::RunAs{intruder.uid, intruder.gid};
        return setup;
    }

    // Runs the client with these arguments to its end; its output.
    std::string intrude(const std::vector<std::string>& args) {
        ChildProcess client(QEV_TEST_BIN_DIR "/display_intruder", args, as_intruder());
        const std::string out = client.read_rest(kDeadlineMs);
        EXPECT_EQ(client.wait(kDeadlineMs), 0) << out;
        return out;
    }

    std::vector<std::string> marks_left() const {
        std::vector<std::string> found;
        for (const char* name : {"unixexec-ran", "dbus-launch-ran", "xdg-open-ran"})
            if (::access(marks.file(name).c_str(), F_OK) == 0) found.push_back(name);
        return found;
    }

    test::TestUser intruder{"qevtestxintr"};
    test::TempDir marks;
    test::TempDir stand_ins;
    std::string unixexec_address;
    std::string intruder_authority = root.path() + "/intruder.auth";
};

TEST_F(AgentOnTheConsoleDisplay, AnotherUsersClientFindsNoBusNoMainWindowAndStartsNothing) {
    const std::string machine_id = test::file_text("/etc/machine-id").substr(0, 32);
    ASSERT_EQ(machine_id.size(), 32u);
    ChildProcess owner(QEV_TEST_BIN_DIR "/display_intruder",
                       {"own-bus-address", "_DBUS_SESSION_BUS_SELECTION_root_" + machine_id, unixexec_address},
                       as_intruder());
    std::string line;
    ASSERT_TRUE(owner.read_line(line, kDeadlineMs));
    ASSERT_EQ(line, "owner\n");

    const RunResult installed = install_with_stand_ins();
    ASSERT_EQ(installed.code, 0) << installed.err;
    const std::optional<AgentStatus> first = channel.wait_for(registered);
    ASSERT_TRUE(first) << diagnostics();
    // The bus library looks for a bus while SDL starts, before the agent hosts.
    EXPECT_EQ(marks_left(), std::vector<std::string>{}) << diagnostics();

    // As the client would end it to have it started again.
    EXPECT_EQ(intrude({"kill", std::to_string(first->pid)}), "killed\n");
    const std::optional<AgentStatus> second = channel.wait_for(
        [&](const AgentStatus& s) { return registered(s) && s.pid != first->pid; }, kFirstRestartDelayMs + kDeadlineMs);
    ASSERT_TRUE(second) << diagnostics();
    EXPECT_EQ(marks_left(), std::vector<std::string>{}) << diagnostics();

    const std::string settings_path = root.data_dir() + "/settings.conf";
    const std::string settings_before = test::file_text(settings_path);
    ASSERT_FALSE(settings_before.empty());
    const std::string poked = intrude({"poke", std::to_string(second->pid)});
    // Its one window: the pop-up window of the consent dialog and the banner.
    EXPECT_EQ(poked.substr(poked.find(' ', poked.find(' ') + 1)), " 400x300 Qev Connect\ndone 1\n") << poked;

    // The agent ends on its quit event after it took everything the client
    // sent before: whatever the clicks and keys did is done by then.
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectAgentQuit"));
    EXPECT_TRUE(wait_until([&] { return !process_running(second->pid); }, kDeadlineMs));
    EXPECT_EQ(test::file_text(settings_path), settings_before);
    EXPECT_EQ(marks_left(), std::vector<std::string>{}) << diagnostics();
    owner.close_stdin();
    EXPECT_EQ(owner.wait(kDeadlineMs), 0);
}

}  // namespace
}  // namespace remote

#endif
