// qev-connect-host as a real process on a private X server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/tools/programs_fixture.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::kProgramWaitMs;

// A listening socket on 127.0.0.1 that holds a port while it lives.
class PortHolder {
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads back
    // which one it chose. The listen call keeps the port occupied for as long as the object lives.
    // If any step fails, port_ stays 0, which the test that uses this class checks.
    PortHolder() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so the port is only held for the lifetime of this
    // object.
    ~PortHolder() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    // -1 marks that no socket was created, so the destructor closes nothing.
    int fd_ = -1;
    int port_ = 0;
};

// The test parameter is the signal number that is sent to stop the host.
class HostProgram : public ::testing::TestWithParam<int> {};

// The start lines, then a clean stop on SIGINT and on SIGTERM.
TEST_P(HostProgram, PrintsHowToReachItAndStopsOnSignal) {
    // The host needs an X display to start, so each run gets its own 640 x 480 server.
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    test::TempDir config;
    // The path is two levels deep inside a fresh temporary folder, so neither level exists until
    // the host creates both.
    const std::string folder = config.file("made/here");  // made by the host
    auto host = test::start_program(test::host_program(),
                                    {"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "--config-dir", folder},
                                    xvfb.display());
    std::string log, line;
    ASSERT_TRUE(test::read_until(*host, "listening on 127.0.0.1:", log, kProgramWaitMs, &line)) << log;
    EXPECT_TRUE(test::matches(line, "listening on 127.0.0.1:#\n")) << line;
    ASSERT_TRUE(host->read_line(line, kProgramWaitMs));
    // 16 characters are "password " (9), six digits and the newline. The first non-digit found
    // from index 9 must be at 15, so indexes 9 to 14 are all digits.
    ASSERT_EQ(line.size(), 16u) << line;
    EXPECT_EQ(line.substr(0, 9), "password ");
    EXPECT_EQ(line.find_first_not_of("0123456789", 9), 15u) << line;
    ASSERT_TRUE(host->read_line(line, kProgramWaitMs));
    // 77 characters are "fingerprint " (12), 64 lowercase hex digits and the newline. The first
    // non-hex character must be the newline at index 76.
    ASSERT_EQ(line.size(), 12u + 64u + 1u) << line;
    EXPECT_EQ(line.substr(0, 12), "fingerprint ");
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 12), 76u) << line;

    // The identity lives in a folder only its owner can enter.
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared, and they must be exactly owner read, write and enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/key.pem").c_str(), &st), 0);
    // The key file may keep any owner bits, but none for group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Whichever signal the parameter names, the host must stop with exit code 0.
    host->kill_now(GetParam());
    const std::string rest = host->read_rest(kProgramWaitMs);
    EXPECT_EQ(host->wait(kProgramWaitMs), 0) << rest;
    EXPECT_EQ((log + rest).find("\nid "), std::string::npos) << "no server, so no ID";
}

// Runs the start-and-stop test twice, once stopped with SIGINT and once with SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, HostProgram, ::testing::Values(SIGINT, SIGTERM));

TEST(HostProgramStart, KeepsItsIdentityAndTakesThePasswordFromStandardInput) {
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    test::TempDir config;
    // Both runs share one config folder, so the second run must reuse the identity written by the
    // first, and the two fingerprint lines must match.
    std::string fingerprints[2];
    for (std::string& fingerprint : fingerprints) {
        auto host = test::start_program(test::host_program(),
                                        {"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "--config-dir",
                                         config.path(), "--password", "-"},
                                        xvfb.display());
        // The typed line ends in CR LF, but the printed password line must end in a lone newline,
        // so both trailing characters are stripped.
        host->write_stdin("typed secret\r\n");
        // Closing standard input marks the end of the typed password.
        host->close_stdin();
        std::string log, line;
        ASSERT_TRUE(test::read_until(*host, "password ", log, kProgramWaitMs, &line)) << log;
        EXPECT_EQ(line, "password typed secret\n");
        ASSERT_TRUE(test::read_until(*host, "fingerprint ", log, kProgramWaitMs, &fingerprint)) << log;
        host->kill_now(SIGTERM);
        EXPECT_EQ(host->wait(kProgramWaitMs), 0);
    }
    EXPECT_EQ(fingerprints[0], fingerprints[1]);
}

// With direct mode turned off and no server given, the host has nothing to do. It must exit with 1
// before it ever prints a listening line.
TEST(HostProgramStart, NoDirectWithoutServerFails) {
    test::TempDir config;
    std::string output;
    EXPECT_EQ(test::run_program(test::host_program(), {"--no-direct", "--config-dir", config.path()}, output), 1)
        << output;
    EXPECT_NE(output.find("qev-connect-host: neither direct nor server mode\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

TEST(HostProgramStart, AnUnusableConfigurationFolderFails) {
    test::TempDir config;
    // A plain file sits where the configuration folder should be, so the folder cannot be used.
    test::write_file(config.file("plain-file"), "x");
    std::string output;
    EXPECT_EQ(test::run_program(test::host_program(), {"--config-dir", config.file("plain-file")}, output), 1)
        << output;
    // rfind with start 0 only matches at index 0, so this checks that the output begins with the
    // program's prefix.
    EXPECT_EQ(output.rfind("qev-connect-host: ", 0), 0u) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

TEST(HostProgramStart, ATakenPortMovesToTheNextFreeOne) {
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    PortHolder taken;
    ASSERT_NE(taken.port(), 0);
    test::TempDir config;
    auto host = test::start_program(
        test::host_program(), {"--listen", "127.0.0.1:" + std::to_string(taken.port()), "--config-dir", config.path()},
        xvfb.display());
    std::string log, line;
    ASSERT_TRUE(test::read_until(*host, "listening on 127.0.0.1:", log, kProgramWaitMs, &line)) << log;
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    // The chosen port must be above the held one and at most 10 higher.
    EXPECT_GT(port, taken.port());
    EXPECT_LE(port, taken.port() + 10);
    const std::string said = "[host] port " + std::to_string(taken.port()) + " is taken, listening on " +
                             std::to_string(port) + "\n";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    host->kill_now(SIGTERM);
    EXPECT_EQ(host->wait(kProgramWaitMs), 0);
}

}  // namespace
}  // namespace remote
