// The two programs' command lines: what they accept and what is a usage
// error (exit code 2, usage text, nothing started).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/tools/programs_fixture.h"
#include "tools/host_cli.h"
#include "tools/probe_cli.h"

namespace remote {
namespace {

// argv for a parser: the program name, then args.
struct Argv {
    // Puts "program" first as argv[0] and ends with a null pointer, as main receives them; the
    // pointers are taken only after the insert, so they point into the strings' final buffers.
    explicit Argv(std::vector<std::string> args) : text(std::move(args)) {
        text.insert(text.begin(), "program");
        for (auto& t : text) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    // Non-const because the parsers take char* const*.
    char* const* argv() { return pointers.data(); }
    std::vector<std::string> text;
    std::vector<char*> pointers;
};

// The Argv, and so every pointer handed to the parser, lives only for this one call; the parser
// fills out.
bool parse_probe(std::vector<std::string> args, ProbeOptions& out) {
    Argv a(std::move(args));
    return parse_probe_command_line(a.argc(), a.argv(), out);
}

bool parse_host(std::vector<std::string> args, HostCommandLine& out) {
    Argv a(std::move(args));
    return parse_host_command_line(a.argc(), a.argv(), out);
}

// Here "--clip" takes "--click" as its value, and "--ls" takes the empty string, which still
// counts as a listing request.
TEST(ProbeCommandLine, ReadsEveryOption) {
    ProbeOptions o;
    ASSERT_TRUE(parse_probe({"10.0.0.2:5000", "pw", "--seconds", "2.5", "--move", "10,20", "--click", "--view",
                             "800x600", "--quality", "2", "--wiggle", "1,2,3,4", "--key", "40", "--save", "x.pgm",
                             "--clip", "--click", "--ls", "", "--get", "r/f", "d1", "--get", "r/g/", "d2", "--put",
                             "l", "rd", "--shell", "echo hi", "--server", "s:1", "--server-fp", "ab"},
                            o));
    EXPECT_EQ(o.target, "10.0.0.2:5000");
    EXPECT_EQ(o.password, "pw");
    EXPECT_FALSE(o.password_from_stdin);
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.move_x, 10);
    EXPECT_EQ(o.move_y, 20);
    EXPECT_TRUE(o.click);
    EXPECT_EQ(o.view_width, 800);
    EXPECT_EQ(o.view_height, 600);
    EXPECT_EQ(o.quality, 2);
    // "--wiggle 1,2,3,4" fills all four slots.
    EXPECT_EQ(o.wiggle[3], 4);
    EXPECT_EQ(o.key, 40);
    EXPECT_EQ(o.save_path, "x.pgm");
    EXPECT_EQ(o.clip, "--click");  // a value is taken whatever it looks like
    EXPECT_TRUE(o.list_wanted);
    EXPECT_EQ(o.list_path, "");
    ASSERT_EQ(o.downloads.size(), 2u);
    // The second --get keeps its remote text exactly as given, trailing separator included.
    EXPECT_EQ(o.downloads[1], (std::pair<std::string, std::string>("r/g/", "d2")));
    ASSERT_EQ(o.uploads.size(), 1u);
    EXPECT_EQ(o.uploads[0].second, "rd");
    EXPECT_EQ(o.shell, "echo hi");
    EXPECT_EQ(o.server, "s:1");
    EXPECT_EQ(o.server_fingerprint, "ab");
}

// Parsing still succeeds: "--move x" leaves move_x at -1, "--view 640" sets only the width (height
// stays 0), and "--wiggle 1,2" fills two slots while the third stays -1.
TEST(ProbeCommandLine, UnreadableCoordinatesKeepTheirDefaults) {
    ProbeOptions o;
    ASSERT_TRUE(parse_probe({"h", "p", "--move", "x", "--view", "640", "--wiggle", "1,2"}, o));
    EXPECT_EQ(o.move_x, -1);
    EXPECT_EQ(o.view_width, 640);
    EXPECT_EQ(o.view_height, 0);
    EXPECT_EQ(o.wiggle[1], 2);
    EXPECT_EQ(o.wiggle[2], -1);
}

// A password of "-" only sets the flag; parsing reads nothing from standard input, so password
// stays empty.
TEST(ProbeCommandLine, DashPasswordComesFromStandardInput) {
    ProbeOptions o;
    ASSERT_TRUE(parse_probe({"h", "-"}, o));
    EXPECT_TRUE(o.password_from_stdin);
    EXPECT_EQ(o.password, "");
}

// Rejects zero, negatives, NaN, both infinities, "1e999" (out of range), trailing junk, empty and
// blank text; exponent form such as "1e1" (10) is accepted.
TEST(ProbeCommandLine, RunTimeMustBeAPositiveFiniteNumber) {
    for (const char* bad : {"0", "-1", "nan", "inf", "-inf", "1e999", "abc", "2x", "", " "}) {
        ProbeOptions o;
        EXPECT_FALSE(parse_probe({"h", "p", "--seconds", bad}, o)) << "'" << bad << "'";
    }
    for (const char* good : {"0.5", "3", "1e1"}) {
        ProbeOptions o;
        EXPECT_TRUE(parse_probe({"h", "p", "--seconds", good}, o)) << good;
        EXPECT_GT(o.seconds, 0);
    }
}

// These are no arguments, a target alone, an unknown option, a missing value, --get and --put with
// one of their two values, --ls without its value, "-h" (not an option here), and an upper-case
// option name.
TEST(ProbeCommandLine, WrongCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"h"}, {"h", "p", "--bogus"}, {"h", "p", "--seconds"}, {"h", "p", "--get", "only-remote"},
        {"h", "p", "--put", "only-local"}, {"h", "p", "--ls"}, {"h", "p", "-h"}, {"h", "p", "--SECONDS", "1"},
    };
    for (const auto& c : cases) {
        ProbeOptions o;
        EXPECT_FALSE(parse_probe(c, o)) << ::testing::PrintToString(c);
    }
}

// A trailing '/' or '\\' marks a folder and one separator is removed ("dir//" gives "dir/"), but
// "/" and "\\" alone stay whole; an empty path is a file.
TEST(ProbeCommandLine, DownloadPathsNameFoldersByTheirTrailingSeparator) {
    struct Case {
        const char* in;
        const char* path;
        bool folder;
    };
    for (const Case& c : std::vector<Case>{{"/srv/a.txt", "/srv/a.txt", false},
                                           {"/srv/dir/", "/srv/dir", true},
                                           {"C:\\Users\\me\\", "C:\\Users\\me", true},
                                           {"/", "/", true},
                                           {"\\", "\\", true},
                                           {"dir//", "dir/", true},
                                           {"", "", false}}) {
        std::string path;
        // Starts opposite to the expected flag, so the check only passes if download_path sets it.
        bool folder = !c.folder;
        download_path(c.in, path, folder);
        EXPECT_EQ(path, c.path) << c.in;
        EXPECT_EQ(folder, c.folder) << c.in;
    }
}

// "-secret" is taken as the password's value despite its dash; options not given keep defaults,
// such as quality -1.
TEST(HostCommandLine, ReadsEveryOption) {
    HostCommandLine c;
    ASSERT_TRUE(parse_host({"--listen", "0.0.0.0:5000", "--no-direct", "--server", "srv:9", "--server-fp", "ff",
                            "--config-dir", "/tmp/x", "--password", "-secret", "--no-clipboard", "--fps", "60",
                            "--bitrate", "4000", "--max-width", "1920", "--encoder", "libx264"},
                           c));
    EXPECT_EQ(c.options.listen_address, "0.0.0.0");
    EXPECT_EQ(c.options.port, 5000);
    EXPECT_FALSE(c.options.direct);
    EXPECT_EQ(c.options.server, "srv:9");
    EXPECT_EQ(c.options.server_fingerprint, "ff");
    EXPECT_EQ(c.config_dir, "/tmp/x");
    EXPECT_EQ(c.options.password, "-secret");
    EXPECT_FALSE(c.password_from_stdin);
    EXPECT_FALSE(c.options.clipboard);
    EXPECT_EQ(c.options.fps, 60);
    EXPECT_EQ(c.options.bitrate_kbps, 4000);
    EXPECT_EQ(c.options.max_width, 1920);
    EXPECT_EQ(c.options.encoder, "libx264");
    EXPECT_EQ(c.options.quality, -1);
    EXPECT_FALSE(c.options.always_ask);
}

// As these cases show, a value without a port gets 47800, "::1" and "fe80::1:2" come out whole as
// addresses, and the port must be plain digits from 1 to 65535, so a sign, a space, junk, an empty
// port or 0 is refused.
TEST(HostCommandLine, ListenValues) {
    struct Case {
        const char* value;
        bool ok;
        const char* address;
        int port;
    };
    for (const Case& k : std::vector<Case>{{"0.0.0.0:5000", true, "0.0.0.0", 5000},
                                           {"10.1.2.3", true, "10.1.2.3", 47800},
                                           {"::1", true, "::1", 47800},
                                           {"fe80::1:2", true, "fe80::1:2", 47800},
                                           {":5000", true, "", 5000},
                                           {"h:65535", true, "h", 65535},
                                           {"h:1", true, "h", 1},
                                           {"h:0", false, "", 0},
                                           {":0", false, "", 0},
                                           {"h:70000", false, "", 0},
                                           {"h:65536", false, "", 0},
                                           {"h:5000x", false, "", 0},
                                           {"h: 5000", false, "", 0},
                                           {"h:+5000", false, "", 0},
                                           {"h:-1", false, "", 0},
                                           {"h:", false, "", 0}}) {
        HostCommandLine c;
        const bool ok = parse_host({"--listen", k.value}, c);
        EXPECT_EQ(ok, k.ok) << k.value;
        // The fields are compared only when both results agree, so a wrong ok is reported once.
        if (ok && k.ok) {
            EXPECT_EQ(c.options.listen_address, k.address) << k.value;
            EXPECT_EQ(c.options.port, k.port) << k.value;
        }
    }
}

// Leading digits are read ("25fps" gives 25), text without digits gives 0, "+" is allowed and an
// overflow clamps to 2147483647; only a minus sign is refused.
TEST(HostCommandLine, NumbersAreLenientButNeverNegative) {
    struct Case {
        const char* option;
        const char* value;
        bool ok;
        int32_t expected;
    };
    for (const Case& k : std::vector<Case>{{"--fps", "25fps", true, 25},
                                           {"--fps", "abc", true, 0},
                                           {"--fps", "-1", false, 0},
                                           {"--bitrate", "-5", false, 0},
                                           {"--bitrate", "99999999999", true, 2147483647},
                                           {"--max-width", "-1", false, 0},
                                           {"--max-width", "+640", true, 640},
                                           {"--max-width", "0", true, 0}}) {
        HostCommandLine c;
        const bool ok = parse_host({k.option, k.value}, c);
        EXPECT_EQ(ok, k.ok) << k.option << " " << k.value;
        if (!ok) continue;
        const std::string option = k.option;
        // Picks the field that belongs to the option under test.
        const int32_t got = option == "--fps"       ? c.options.fps
                            : option == "--bitrate" ? c.options.bitrate_kbps
                                                    : c.options.max_width;
        EXPECT_EQ(got, k.expected) << k.option << " " << k.value;
    }
}

// Option names are case-sensitive, need their dashes and take no "=value" form; -h and --help are
// not options.
TEST(HostCommandLine, UnknownOptionsAreRefused) {
    for (const char* option : {"-h", "--help", "--LISTEN", "listen", "--password=x"}) {
        HostCommandLine c;
        EXPECT_FALSE(parse_host({option}, c)) << option;
    }
}

// A missing value makes the parser exit the process with code 2 instead of returning false, so
// each case runs as a death test; "--no-clipboard" comes first so that the missing value follows a
// valid option.
TEST(HostCommandLine, AMissingValueEndsWithUsage) {
    for (const char* option : {"--fps", "--listen", "--password", "--config-dir"}) {
        HostCommandLine c;
        EXPECT_EXIT(parse_host({"--no-clipboard", option}, c), ::testing::ExitedWithCode(2),
                    "usage: qev-connect-host")
            << option;
    }
}

// Digits are grouped in threes from the right; "1234567890" becomes "1 234 567 890", while up to
// three digits are left unchanged.
TEST(HostCommandLine, DeviceIdsAreGroupedFromTheRight) {
    EXPECT_EQ(group_device_id("123456789"), "123 456 789");
    EXPECT_EQ(group_device_id("1234567890"), "1 234 567 890");
    EXPECT_EQ(group_device_id("1234"), "1 234");
    EXPECT_EQ(group_device_id("12"), "12");
    EXPECT_EQ(group_device_id(""), "");
}

// The real programs on wrong command lines: usage text and exit code 2,
// before anything is started (no X server is given, none is needed).
TEST(ProgramUsage, WrongCommandLinesExitWithTwo) {
    struct Case {
        bool probe;
        std::vector<std::string> args;
    };
    // Probe cases repeat the parser failures above; host cases cover help flags, a missing value,
    // negative numbers and bad ports, each through the real binary.
    const std::vector<Case> cases = {
        {true, {}},
        {true, {"127.0.0.1"}},
        {true, {"127.0.0.1", "pw", "--nope"}},
        {true, {"127.0.0.1", "pw", "--seconds", "0"}},
        {true, {"127.0.0.1", "pw", "--seconds", "nan"}},
        {true, {"127.0.0.1", "pw", "--seconds", "-2"}},
        {true, {"127.0.0.1", "pw", "--get", "x"}},
        {false, {"-h"}},
        {false, {"--help"}},
        {false, {"--fps"}},
        {false, {"--fps", "-1"}},
        {false, {"--bitrate", "-100"}},
        {false, {"--max-width", "-1"}},
        {false, {"--listen", ":0"}},
        {false, {"--listen", ":70000"}},
        {false, {"--listen", "127.0.0.1:5000junk"}},
    };
    for (const Case& c : cases) {
        std::string output;
        // run_program gathers the child's output and returns its exit code.
        const int code = test::run_program(c.probe ? test::probe_program() : test::host_program(), c.args, output);
        EXPECT_EQ(code, 2) << ::testing::PrintToString(c.args) << "\n" << output;
        // rfind with position 0 checks that the output starts with the usage line.
        EXPECT_EQ(output.rfind(c.probe ? "usage: qev-connect-probe " : "usage: qev-connect-host ", 0), 0u)
            << ::testing::PrintToString(c.args) << "\n" << output;
        // No "listening" in the output shows the host stopped before it opened its socket.
        EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    }
}

// The expected message shows that the child finds no password on its standard input; the probe
// must stop before connecting and the host before listening.
TEST(ProgramUsage, DashPasswordWithoutStandardInputIsRefused) {
    std::string output;
    EXPECT_EQ(test::run_program(test::probe_program(), {"127.0.0.1:1", "-"}, output), 2) << output;
    EXPECT_NE(output.find("no password on standard input"), std::string::npos) << output;
    EXPECT_EQ(output.find("connect failed"), std::string::npos) << output;

    // A fresh config folder for the host, removed when the test ends.
    test::TempDir config;
    EXPECT_EQ(test::run_program(test::host_program(), {"--config-dir", config.path(), "--password", "-"}, output), 2)
        << output;
    EXPECT_NE(output.find("no password on standard input"), std::string::npos) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

}  // namespace
}  // namespace remote
