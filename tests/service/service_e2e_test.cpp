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

#include "app/agent_status.h"
#include "app/local_channel.h"
#include "tests/service/service_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server/test_server.h"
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

}  // namespace
}  // namespace remote

#endif
