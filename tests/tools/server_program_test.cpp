// qev-connect-host and qev-connect-probe as real processes that meet through
// the test ID/relay server running in this process: the host registers and
// prints the ID it was given, the probe asks the server for that ID and
// reaches the host through the server's relay.
//
// The hosts listen on 127.0.0.1 (or not at all), so they start no LAN
// responder and the probe's LAN lookup for the ID finds nothing: every
// session here goes through the relay.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/server/test_server.h"
#include "tests/tools/programs_fixture.h"
// After the product headers: Xlib's macros (None, Success, ...) would clash with their names.
#include "tests/session/x11/x11_test_util.h"

namespace remote {
namespace {

using test::kProgramWaitMs;
using test::matching_lines;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const std::string kPassword = "relay-8128";

std::vector<std::string> server_args(const std::string& address, const std::string& fingerprint) {
    return {"--server", address, "--server-fp", fingerprint};
}

// qev-connect-host on its own X server, registered at a server: started and
// read up to its first ID line. The left half of its screen is white, the
// right half black.
class HostAtServer {
public:
    HostAtServer(const std::string& server_address, const std::string& server_fingerprint, bool direct)
        : xvfb_(kWidth, kHeight) {
        if (!xvfb_.ok()) return;
        test::XClient client(xvfb_.display());
        if (client.display == nullptr) return;
        test::fill_rect(client.display, client.root(), 0, 0, kWidth / 2, kHeight, 0xFFFFFF);
        test::fill_rect(client.display, client.root(), kWidth / 2, 0, kWidth / 2, kHeight, 0x000000);

        std::vector<std::string> args = {"--config-dir", config_.path(), "--password", "-"};
        if (direct) {
            args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(test::free_port())});
        } else {
            args.push_back("--no-direct");
        }
        const std::vector<std::string> server = server_args(server_address, server_fingerprint);
        args.insert(args.end(), server.begin(), server.end());
        host_ = test::start_program(test::host_program(), args, xvfb_.display());
        if (!host_->started()) return;
        host_->write_stdin(kPassword + "\n");
        host_->close_stdin();
        // Log lines of the session may contain "id " too; the ID line starts with it.
        std::string line;
        while (host_->read_line(line, kProgramWaitMs)) {
            log += line;
            if (line.rfind("id ", 0) == 0) {
                printed_id = line.substr(3, line.size() - 4);
                ok_ = true;
                return;
            }
        }
        ADD_FAILURE() << "the host printed no ID:\n" << log;
    }
    ~HostAtServer() {
        if (host_) {
            host_->kill_now(SIGTERM);
            host_->wait(kProgramWaitMs);
        }
    }

    bool ok() const { return ok_; }
    // The ID without its blanks.
    std::string digits() const {
        std::string out;
        for (char c : printed_id)
            if (c != ' ') out.push_back(c);
        return out;
    }
    // Stops the host with SIGTERM; its exit code, with the rest of its output added to log.
    int stop() {
        host_->kill_now(SIGTERM);
        log += host_->read_rest(kProgramWaitMs);
        return host_->wait(kProgramWaitMs);
    }

    std::string printed_id;  // as printed: "271 828 000"
    std::string log;         // everything the host printed so far

private:
    test::Xvfb xvfb_;
    test::TempDir config_;
    std::unique_ptr<test::ChildProcess> host_;
    bool ok_ = false;
};

test::ProbeRun run_probe(const std::string& target, const std::vector<std::string>& options) {
    std::vector<std::string> args = {target, kPassword};
    args.insert(args.end(), options.begin(), options.end());
    test::ProbeRun run;
    run.exit_code = test::run_program(test::probe_program(), args, run.output);
    return run;
}

// Mean of a square of the picture in a PGM file the probe saved at kWidth x kHeight.
double mean_luma(const std::string& pgm, int cx, int cy, int half) {
    const std::string header = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    if (pgm.size() != header.size() + static_cast<size_t>(kWidth) * kHeight || pgm.compare(0, header.size(), header) != 0) {
        ADD_FAILURE() << "not a " << kWidth << "x" << kHeight << " PGM file (" << pgm.size() << " bytes)";
        return -1;
    }
    double sum = 0;
    int n = 0;
    for (int y = cy - half; y < cy + half; ++y)
        for (int x = cx - half; x < cx + half; ++x) {
            sum += static_cast<uint8_t>(pgm[header.size() + static_cast<size_t>(y) * kWidth + x]);
            ++n;
        }
    return sum / n;
}

// The relay streams the server spliced: tokens that both a host and a viewer joined.
size_t spliced_sessions(const test::TestServer& server) {
    const std::vector<test::TestServer::JoinSeen> joins = server.joins();
    size_t count = 0;
    for (size_t i = 0; i < joins.size(); ++i)
        for (size_t j = i + 1; j < joins.size(); ++j)
            if (joins[i].token == joins[j].token && joins[i].role != joins[j].role) ++count;
    return count;
}

struct RelayCase {
    const char* name;
    bool direct;  // the host also listens on 127.0.0.1
    bool wss;     // both programs reach the server through its wss:// listener
};

void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class ProgramsThroughServer : public ::testing::TestWithParam<RelayCase> {};

TEST_P(ProgramsThroughServer, ProbeReachesTheHostByItsIdThroughARelay) {
    const RelayCase& c = GetParam();
    test::TestServer server;
    const std::string address = c.wss ? server.wss_address() : server.address();
    HostAtServer host(address, server.fingerprint(), c.direct);
    ASSERT_TRUE(host.ok());
    EXPECT_TRUE(test::matches("id " + host.printed_id, "id # # #")) << host.printed_id;
    ASSERT_EQ(host.digits().size(), 9u) << host.printed_id;
    EXPECT_TRUE(server.online(host.digits())) << "the host printed an ID the server did not give it";
    EXPECT_EQ(matching_lines(host.log, "listening on 127.0.0.1:#").size(), c.direct ? 1u : 0u) << host.log;
    EXPECT_EQ(matching_lines(host.log, "password " + kPassword).size(), 1u) << host.log;

    // Two viewers one after the other, by the ID as printed: the host takes
    // the second relay task after the first session ended.
    test::TempDir out;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("probe " + std::to_string(round));
        std::vector<std::string> options = server_args(address, server.fingerprint());
        options.insert(options.end(), {"--seconds", "3", "--save", out.file("last.pgm")});
        const test::ProbeRun run = run_probe(host.printed_id, options);
        ASSERT_EQ(run.exit_code, 0) << run.output << "\nhost:\n" << host.log;
        EXPECT_EQ(matching_lines(run.output, "connected to * via relay in # ms, screen 640x480").size(), 1u)
            << run.output;
        // Latencies may be below zero on a busy machine: the clock offset of a
        // short run can come from a Ping that waited long on one way.
        EXPECT_EQ(matching_lines(run.output, "frames #  latency p50 * ms  p95 * ms  max * ms  keyframe requests #")
                      .size(),
                  1u)
            << run.output;
        EXPECT_EQ(spliced_sessions(server), static_cast<size_t>(round));
        // The picture that crossed the relay is the host's screen.
        const std::string pgm = test::read_file(out.file("last.pgm"));
        EXPECT_GT(mean_luma(pgm, kWidth / 4, kHeight / 2, 40), 200.0);
        EXPECT_LT(mean_luma(pgm, 3 * kWidth / 4, kHeight / 2, 40), 50.0);
    }

    EXPECT_EQ(host.stop(), 0) << host.log;
    EXPECT_EQ(matching_lines(host.log, "id *").size(), 1u) << "the ID never changed:\n" << host.log;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ProgramsThroughServer,
                         ::testing::Values(RelayCase{"DirectAndServer", true, false},
                                           RelayCase{"ServerOnly", false, false},
                                           RelayCase{"ServerOnlyOverWebSocket", false, true}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// A probe that cannot be sure of the server, or gets no host from it, fails
// with the reason and exit code 1; before the server's certificate is
// verified it tells the server nothing, not even the ID it looks for.
TEST(ProgramsThroughServerFailures, ProbeSaysWhyAndEndsWithCodeOne) {
    test::TestServer server;
    HostAtServer host(server.address(), server.fingerprint(), false);
    ASSERT_TRUE(host.ok());
    std::string wrong_fingerprint = server.fingerprint();
    wrong_fingerprint[10] = wrong_fingerprint[10] == '0' ? '1' : '0';

    const struct {
        const char* what;
        std::string target;
        std::vector<std::string> options;
        std::string error;
        bool asks_server;  // a ConnectRequest reaches the server
    } cases[] = {
        {"wrong fingerprint", host.printed_id, server_args(server.address(), wrong_fingerprint),
         "server " + server.address() + " is not the configured server (certificate mismatch)", false},
        {"no fingerprint", host.printed_id, {"--server", server.address()}, kNoPinText, false},
        {"fingerprint that is no hex", host.printed_id, server_args(server.address(), "not-a-fingerprint"),
         kBadPinText, false},
        {"no server", host.printed_id, {}, "no ID server configured; enter an IP address instead", false},
        {"ID the server does not know", "123 456 789", server_args(server.address(), server.fingerprint()),
         "the host is not online", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const size_t requests_before = server.received(MessageType::ConnectRequest).size();
        std::vector<std::string> options = test.options;
        options.insert(options.end(), {"--seconds", "1"});
        const test::ProbeRun run = run_probe(test.target, options);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_EQ(run.output, "connect failed: " + test.error + "\n");
        EXPECT_EQ(server.received(MessageType::ConnectRequest).size(), requests_before + (test.asks_server ? 1 : 0));
    }
    EXPECT_EQ(spliced_sessions(server), 0u);
    EXPECT_TRUE(server.online(host.digits()));
}

}  // namespace
}  // namespace remote
