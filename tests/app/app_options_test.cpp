// The desktop application's command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app_options.h"

namespace remote {
namespace {

// argv for a list of arguments after the program name.
class Args {
public:
    // The program name is put in front so that argv[0] is filled as in a real process. ptrs_ is
    // built only after text_ has its final size, because inserting into text_ can move the strings
    // and leave earlier data pointers stale. The closing null gives argv[argc] == nullptr, as the
    // C convention has it.
    explicit Args(std::vector<std::string> args) : text_(std::move(args)) {
        text_.insert(text_.begin(), "qev-connect");
        for (auto& s : text_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    // The count includes the program name, so an empty list gives 1.
    int argc() const { return static_cast<int>(text_.size()); }
    // The pointers point into text_, so they stay valid only while this Args object lives and is
    // not changed.
    char* const* argv() const { return ptrs_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> ptrs_;
};

// Holds everything read_options fills for one argument list, plus what it printed to stderr, so a
// check can look at all of it together.
struct Read {
    OptionsOutcome outcome;
    Options options;
    Settings settings;
    RunValues values;
    std::string error;
    std::string stderr_text;
};

// language is set to "en" before the call, so a case can show that read_options leaves a field
// alone when no option names it. stderr is captured around the call so that usage and help text
// can be checked.
Read read(const std::vector<std::string>& list) {
    Args args(list);
    Read r;
    r.values.language = "en";
    testing::internal::CaptureStderr();
    r.outcome = read_options(args.argc(), args.argv(), r.options, r.settings, r.values, r.error);
    r.stderr_text = testing::internal::GetCapturedStderr();
    return r;
}

// name goes to SCOPED_TRACE to show which case failed. check receives the whole Read for that
// case.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Read&)> check;
};

TEST(AppOptions, EachOptionSetsItsField) {
    const RunCase cases[] = {
        {"none", {}, [](const Read& r) {
             EXPECT_FALSE(r.options.listen);
             EXPECT_EQ(r.options.listen_address, "0.0.0.0");
             EXPECT_EQ(r.settings, Settings{});
             EXPECT_EQ(r.values.language, "en");
         }},
        {"connect and password starting with -", {"--connect", "123456789", "--password", "-secret"},
         [](const Read& r) {
             // A value that starts with '-' is still taken as the value of --password, so required
             // values are consumed without looking at their first character.
             EXPECT_EQ(r.options.connect, "123456789");
             EXPECT_EQ(r.options.password, "-secret");
         }},
        {"listen then background", {"--listen", "--background"}, [](const Read& r) {
             // The value of --listen is optional: the next argument "--background" is read as an
             // option of its own, not as an address, so the address and port keep their defaults.
             EXPECT_TRUE(r.options.listen);
             EXPECT_TRUE(r.options.background);
             EXPECT_EQ(r.options.listen_address, "0.0.0.0");
             EXPECT_EQ(r.settings.port, 0);
         }},
        {"listen ipv4 and port", {"--listen", "10.1.2.3:5000"}, [](const Read& r) {
             EXPECT_EQ(r.options.listen_address, "10.1.2.3");
             EXPECT_EQ(r.settings.port, 5000);
         }},
        {"listen port only", {"--listen", ":5000"}, [](const Read& r) {
             // Nothing before the ':' gives an empty address, not the default 0.0.0.0.
             EXPECT_EQ(r.options.listen_address, "");
             EXPECT_EQ(r.settings.port, 5000);
         }},
        {"listen bad port", {"--listen", "1.2.3.4:x"}, [](const Read& r) {
             // An unreadable port is not an error: the address before the ':' is still kept, the
             // port stays 0, and the outcome is still run.
             EXPECT_EQ(r.options.listen_address, "1.2.3.4");
             EXPECT_EQ(r.settings.port, 0);
         }},
        // Beyond the port range: refused, not cut to the low 16 bits (4464).
        {"listen port too big", {"--listen", "1.2.3.4:70000"}, [](const Read& r) {
             EXPECT_EQ(r.options.listen_address, "1.2.3.4");
             EXPECT_EQ(r.settings.port, 0);
         }},
        {"listen ipv6", {"--listen", "::1"}, [](const Read& r) {
             // "::1" is kept whole rather than split into ":" and port 1, so an IPv6 address
             // without brackets gives no port.
             EXPECT_EQ(r.options.listen_address, "::1");
             EXPECT_EQ(r.settings.port, 0);
         }},
        {"fps unchecked", {"--fps", "500"}, [](const Read& r) { EXPECT_EQ(r.settings.fps, 500); }},
        {"fps not a number", {"--fps", "fast"}, [](const Read& r) { EXPECT_EQ(r.settings.fps, 0); }},
        {"host settings", {"--unattended", "--server", "relay.test:9", "--server-fp", "AB", "--no-direct", "--no-clipboard"},
         [](const Read& r) {
             // --unattended clears ask_consent. The two --no- options clear their flags. The
             // server and its fingerprint are kept as the exact text given.
             EXPECT_FALSE(r.settings.ask_consent);
             EXPECT_EQ(r.settings.server, "relay.test:9");
             EXPECT_EQ(r.settings.server_fp, "AB");
             EXPECT_FALSE(r.settings.direct);
             EXPECT_FALSE(r.settings.clipboard);
         }},
        {"texts", {"--host-password", "hp", "--encoder", "libx264", "--lang", "tr", "--config-dir", "/x"},
         [](const Read& r) {
             EXPECT_EQ(r.options.host_password, "hp");
             EXPECT_EQ(r.options.encoder, "libx264");
             EXPECT_EQ(r.values.language, "tr");
             // --config-dir and its value are consumed here, but options.config_dir stays empty;
             // choose_start is what reads that option.
             EXPECT_EQ(r.options.config_dir, "");
         }},
        {"size", {"--size", "1024x768"}, [](const Read& r) {
             // "1024x768" is split at the 'x' into width and height.
             EXPECT_EQ(r.values.width, 1024);
             EXPECT_EQ(r.values.height, 768);
         }},
        {"size half read", {"--size", "1024"}, [](const Read& r) {
             // Without an 'x' only the width is read and the height stays 0, with no error.
             EXPECT_EQ(r.values.width, 1024);
             EXPECT_EQ(r.values.height, 0);
         }},
        {"size unreadable", {"--size", "big"}, [](const Read& r) {
             EXPECT_EQ(r.values.width, 0);
             EXPECT_EQ(r.values.height, 0);
         }},
        {"agent", {"--listen", "1.2.3.4", "--agent"}, [](const Read& r) {
             EXPECT_TRUE(r.options.agent);
             EXPECT_TRUE(r.options.background);
             EXPECT_TRUE(r.options.listen);
             EXPECT_EQ(r.options.listen_address, "0.0.0.0");
         }},
        {"session and live ref", {"--session", "--live-ref", "18446744073709551615"}, [](const Read& r) {
             EXPECT_TRUE(r.options.session);
             // 18446744073709551615 is 2^64 - 1, so live_ref is read as a full unsigned 64-bit
             // value without overflowing.
             EXPECT_EQ(r.options.live_ref, 18446744073709551615ull);
         }},
        {"later wins", {"--connect", "a", "--connect", "b"}, [](const Read& r) { EXPECT_EQ(r.options.connect, "b"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.args);
        // ASSERT returns from the whole test body, so the first case whose outcome is not run ends
        // the loop. The error text is printed with it to show why.
        ASSERT_EQ(r.outcome, OptionsOutcome::run) << r.error;
        // A successful read prints nothing at all.
        EXPECT_EQ(r.stderr_text, "");
        c.check(r);
    }
}

// Reading stops at the first help option or usage error. "-h" wins over the "--bogus" that comes
// after it, but an unknown argument that comes before help is reported as usage instead.
TEST(AppOptions, HelpAndUsageErrorsStopReading) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        OptionsOutcome outcome;
        const char* error;
    } cases[] = {
        {"help", {"--fps", "10", "-h", "--bogus"}, OptionsOutcome::help, ""},
        {"long help", {"--help"}, OptionsOutcome::help, ""},
        {"unknown before help", {"--bogus", "--help"}, OptionsOutcome::usage, "unknown argument: --bogus"},
        {"stray value after listen", {"--listen", "-x"}, OptionsOutcome::usage, "unknown argument: -x"},
        {"value missing", {"--connect"}, OptionsOutcome::usage, "option --connect needs a value"},
        {"config dir last", {"--config-dir"}, OptionsOutcome::usage, "option --config-dir needs a value"},
        {"case matters", {"--Listen"}, OptionsOutcome::usage, "unknown argument: --Listen"},
        // An address is a name of at most 255 bytes, ':' and a port.
        {"connect address too long", {"--connect", std::string(256, 'h') + ":47800"}, OptionsOutcome::usage,
         "option --connect: the address is too long"},
        {"server address too long", {"--server", std::string(100 * 1024, 's')}, OptionsOutcome::usage,
         "option --server: the address is too long"},
        {"listen address too long", {"--listen", std::string(262, '1')}, OptionsOutcome::usage,
         "option --listen: the address is too long"},
        {"longest connect address", {"--connect", std::string(255, 'h') + ":47800", "--bogus"},
         OptionsOutcome::usage, "unknown argument: --bogus"},
    };
    // The connect address of 255 'h' bytes, ':' and "47800" is 261 bytes and is accepted, which
    // the later "--bogus" error shows. The 256-byte form is refused, and so are 262 digits for
    // --listen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        // rfind with position 0 tests for a prefix: every help and usage outcome starts its stderr
        // with the usage line.
        EXPECT_EQ(r.stderr_text.rfind("usage: qev-connect [options]\n", 0), 0u);
    }
    const Read help = read({"--help"});
    // The help text shows the default listen address with its port, leaves --live-ref out, and
    // ends with the sentence about options that apply to one run only.
    EXPECT_NE(help.stderr_text.find("(default 0.0.0.0:47800)\n"), std::string::npos);
    EXPECT_EQ(help.stderr_text.find("--live-ref"), std::string::npos);
    EXPECT_TRUE(help.stderr_text.ends_with("override them for this run only and are not written back.\n"));
}

TEST(AppOptions, StartChoiceLooksAtEveryArgument) {
    // The last --config-dir that has a value wins, here "/b". The trailing --config-dir with no
    // value is ignored rather than refused. --session and --agent count wherever they appear.
    Args args({"--config-dir", "/a", "--session", "--config-dir", "/b", "--agent", "--config-dir"});
    const StartChoice choice = choose_start(args.argc(), args.argv(), "/default");
    EXPECT_EQ(choice.config_dir, "/b");
    EXPECT_TRUE(choice.agent);
    EXPECT_TRUE(choice.session);
    Args none({});
    // When no --config-dir is given, the default passed in is used.
    EXPECT_EQ(choose_start(none.argc(), none.argv(), "/default").config_dir, "/default");
}

TEST(AppOptions, SessionModeTakesAndWipesThePasswordVariable) {
    Options without;
    without.session = true;
    // With session set but neither a connect target nor a password, the call returns false.
    EXPECT_FALSE(apply_session_mode(without));

    for (const bool explicit_password : {false, true}) {
        SCOPED_TRACE(explicit_password);
        ASSERT_EQ(setenv("QEV_CONNECT_PASSWORD", "from-env", 1), 0);
        // stored keeps the variable's bytes as getenv returned them. After the call its first byte
        // reads as 0, which shows the text was overwritten in place and not only unset.
        char* stored = std::getenv("QEV_CONNECT_PASSWORD");
        Options o;
        o.session = o.listen = o.background = o.agent = true;
        o.connect = "123456789";
        if (explicit_password) o.password = "from-option";
        ASSERT_TRUE(apply_session_mode(o));
        // A password given as an option beats the environment variable, and the variable is wiped
        // either way. Listening, background and agent are all cleared for a session.
        EXPECT_EQ(o.password, explicit_password ? "from-option" : "from-env");
        EXPECT_FALSE(o.listen || o.background || o.agent);
        EXPECT_EQ(std::getenv("QEV_CONNECT_PASSWORD"), nullptr);
        EXPECT_EQ(std::strlen(stored), 0u);  // the old text is gone from memory
    }
}

TEST(AppOptions, StartCommands) {
    Options o;
    // connect takes precedence over background. The connect command is three lines: the word
    // "connect", the target, and the password.
    EXPECT_EQ(start_command(o), "show");
    o.background = true;
    EXPECT_EQ(start_command(o), "background");
    o.connect = "host:1";
    o.password = "pw";
    EXPECT_EQ(start_command(o), "connect\nhost:1\npw");
}

}  // namespace
}  // namespace remote
