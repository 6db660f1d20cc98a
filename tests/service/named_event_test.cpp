/*
 * Tests named events: a NamedEventWaiter makes a FIFO in an events folder under the run folder
 * named by QEV_CONNECT_RUN_DIR, and signal_named_event writes into it. The tests check the folder
 * and FIFO modes, that signals before one wake merge into one, and that a signal reports false
 * when there is no reader or the path is no FIFO or is a link. They also check that a waiter fails
 * to start on an unsafe folder, a live event or a bad name, and that the SAS event can never be
 * signalled.
 */
#include "app/platform.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr const char* kQuit = "Global\\QEVConnectAgentQuit";

// Named events in a run folder of their own.
struct EventFolder {
    // dir is declared first, so its path exists when env is built from it.
    TempDir dir;
    ScopedEnv env{"QEV_CONNECT_RUN_DIR", dir.path().c_str()};
};

TEST(NamedEvent, ASignalReachesItsWaiterAndTwoSignalsBeforeAWakeCountAsOne) {
    EventFolder folder;
    NamedEventWaiter waiter(kQuit);
    ASSERT_TRUE(waiter.ok()) << waiter.error();
    // The file sits in events under the run folder, named without the prefix.
    EXPECT_EQ(named_event_path(kQuit), folder.dir.path() + "/events/QEVConnectAgentQuit");
    struct stat st {};
    ASSERT_EQ(::stat((folder.dir.path() + "/events").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(named_event_path(kQuit).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A zero timeout returns at once, false with nothing signalled.
    EXPECT_FALSE(waiter.wait(0));
    EXPECT_TRUE(signal_named_event(kQuit));
    EXPECT_TRUE(signal_named_event(kQuit));
    // Both signals succeed because a reader is open; one wait takes them both.
    EXPECT_TRUE(waiter.wait(30000));
    EXPECT_FALSE(waiter.wait(0)) << "auto-reset: both signals were taken by one wake";
}

TEST(NamedEvent, ASignalThatNobodyWaitsForReportsFalse) {
    EventFolder folder;
    // Nobody made the event.
    EXPECT_FALSE(signal_named_event(kQuit));
    // A waiter that has gone removed its FIFO.
    { NamedEventWaiter gone(kQuit); }
    EXPECT_FALSE(signal_named_event(kQuit));
    EXPECT_NE(::access(named_event_path(kQuit).c_str(), F_OK), 0);
    // A FIFO left behind without a reader (a waiter that was killed).
    ::mkdir((folder.dir.path() + "/events").c_str(), 0700);
    ASSERT_EQ(::mkfifo(named_event_path(kQuit).c_str(), 0600), 0);
    EXPECT_FALSE(signal_named_event(kQuit));
}

TEST(NamedEvent, ASignalIntoSomethingThatIsNoFifoReportsFalse) {
    EventFolder folder;
    ::mkdir((folder.dir.path() + "/events").c_str(), 0700);
    const std::string path = named_event_path(kQuit);
    // An empty regular file where the FIFO would be; afterwards it must still be empty.
    write_file(path, "");
    EXPECT_FALSE(signal_named_event(kQuit));
    EXPECT_EQ(test::read_file(path), "") << "nothing was written into a regular file";
    ::unlink(path.c_str());
    // A link to a live FIFO elsewhere is not followed.
    TempDir other;
    // Switches the run folder so that elsewhere lives in other.
    ScopedEnv other_env("QEV_CONNECT_RUN_DIR", other.path().c_str());
    NamedEventWaiter elsewhere(kQuit);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    const std::string target = named_event_path(kQuit);
    {
        // Back in the first run folder, the event path becomes a link to the live FIFO; signalling
        // must refuse it and elsewhere must stay unwoken.
        ScopedEnv back("QEV_CONNECT_RUN_DIR", folder.dir.path().c_str());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        EXPECT_FALSE(signal_named_event(kQuit));
    }
    EXPECT_FALSE(elsewhere.wait(0));
}

TEST(NamedEvent, AWaiterThatCannotMakeItsFifoDoesNotStart) {
    struct Case {
        const char* what;
        void (*setup)(const std::string& run);
    };
    const Case cases[] = {
        {"the run folder is a file", [](const std::string& run) { write_file(run, "x"); }},
        {"the events folder is a file",
         [](const std::string& run) {
             ::mkdir(run.c_str(), 0755);
             write_file(run + "/events", "x");
         }},
        {"the events folder is a link",
         [](const std::string& run) {
             ::mkdir(run.c_str(), 0755);
             ::mkdir((run + "-elsewhere").c_str(), 0700);
             ::symlink((run + "-elsewhere").c_str(), (run + "/events").c_str());
         }},
        {"others may write into the run folder",
         [](const std::string& run) {
             ::mkdir(run.c_str(), 0755);
             ::chmod(run.c_str(), 0777);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // run does not exist until setup makes it, or makes a file there.
        const std::string run = dir.path() + "/run";
        c.setup(run);
        ScopedEnv env("QEV_CONNECT_RUN_DIR", run.c_str());
        NamedEventWaiter waiter(kQuit);
        EXPECT_FALSE(waiter.ok()) << c.what;
        EXPECT_FALSE(waiter.error().empty()) << c.what;
        // A failed waiter is not woken, and there is nothing to signal.
        EXPECT_FALSE(waiter.wait(0)) << c.what;
        EXPECT_FALSE(signal_named_event(kQuit)) << c.what;
    }
}

TEST(NamedEvent, ASecondWaiterOnALiveEventDoesNotStartAndLeavesTheFirstWorking) {
    EventFolder folder;
    NamedEventWaiter first(kQuit);
    ASSERT_TRUE(first.ok());
    {
        NamedEventWaiter second(kQuit);
        // The second waiter fails, and its destruction leaves the first's FIFO in place, so the
        // signal below still gets through.
        EXPECT_FALSE(second.ok());
    }
    EXPECT_TRUE(signal_named_event(kQuit));
    EXPECT_TRUE(first.wait(30000));
}

TEST(NamedEvent, NamesThatCannotNameAFileAndCtrlAltDelAreNeverSet) {
    EventFolder folder;
    // Empty names, bare prefixes and names with a slash, . or .. give no path.
    for (const char* name : {"", "Global\\", "a/b", "Global\\..", "..", "."}) {
        EXPECT_EQ(named_event_path(name), "") << name;
        NamedEventWaiter waiter(name);
        EXPECT_FALSE(waiter.ok()) << name;
        EXPECT_FALSE(signal_named_event(name)) << name;
    }
    // The SAS name can be waited on, but signalling it always reports false.
    NamedEventWaiter sas("Global\\QEVConnectSAS");
    ASSERT_TRUE(sas.ok());
    EXPECT_FALSE(signal_named_event("Global\\QEVConnectSAS"));
}

}  // namespace
}  // namespace remote
