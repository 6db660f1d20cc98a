#include "service/service_commands.h"

#include "app/fd.h"
#include "app/platform.h"
#include "app/settings.h"
#include "service/service_backend.h"
#include "tests/service/service_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::file_text;
using test::RunAs;
using test::RunResult;
using test::ScopedEnv;
using test::ServiceRoot;
using test::TempDir;
using test::TestUser;
using test::write_file;

const std::string kUsage =
    "usage: qev-connect-service install [--from-config DIR] | uninstall | set-password - |\n"
    "                           clear-password | import-settings --from-config DIR | status | run\n";
// What set-password says to a password given as an argument, or to none.
const std::string kPasswordOnStandardInput =
    "set-password takes the password on standard input, never as an argument: set-password -\n" + kUsage;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string settings_of(const ServiceRoot& root) { return file_text(root.data_dir() + "/settings.conf"); }

// The unattended password that the agent would read from the data folder.
std::string stored_password(const ServiceRoot& root) {
    Settings settings;
    load_settings(settings, root.data_dir(), root.data_dir() + "/secret.key");
    return settings.unattended_password;
}

TEST(ServiceCommands, UsageErrorsAndShortPasswords) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string err;  // exact
    };
    const std::string short_pw = "the password needs at least 8 characters\n";
    const Case cases[] = {
        {{}, "", 2, kUsage},
        {{"bogus"}, "", 2, kUsage},
        {{"Status"}, "", 2, kUsage},
        {{"INSTALL"}, "", 2, kUsage},
        {{"import-settings"}, "", 2, kUsage},
        {{"import-settings", "--from-config"}, "", 2, kUsage},
        {{"import-settings", "somewhere"}, "", 2, kUsage},
        {{"import-settings", "--from-config", ""}, "", 2, kUsage},
        {{"set-password", "-"}, "1234567\n", 2, short_pw},
        {{"set-password", "-"}, "abc", 2, short_pw},
        {{"set-password", "-"}, "\xc3\xa7\xc3\xa7\xc3\xa7\n", 2, short_pw},  // 3 characters, 6 bytes
        {{"set-password", "1234567"}, "", 2, kPasswordOnStandardInput},
        {{"set-password", "-"}, "", 2, "cannot read the password\n"},
        {{"set-password", "-"}, std::string(1025, 'p') + "\n", 2, "cannot read the password\n"},
    };
    ServiceRoot root;
    for (const Case& c : cases) {
        const RunResult result = root.run(c.args, c.input);
        std::string shown;
        for (const std::string& arg : c.args) shown += "[" + arg + "]";
        EXPECT_EQ(result.code, c.code) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
    EXPECT_FALSE(exists(root.data_dir() + "/settings.conf")) << "a refused command changed nothing";
}

TEST(ServiceCommands, SetPasswordReadsStandardInputAndNeverShowsThePassword) {
    ServiceRoot root;
    ScopedEnv run_dir("QEV_CONNECT_RUN_DIR", root.run_dir().c_str());
    NamedEventWaiter reload("Global\\QEVConnectReload");
    ASSERT_TRUE(reload.ok()) << reload.error();

    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string password;
    };
    const Case cases[] = {
        {{"set-password", "-"}, "Secret-88\n", "Secret-88"},
        {{"set-password", "-"}, "exactly8\r\n", "exactly8"},
        {{"set-password", "-"}, "\xc3\xa7\xc3\xb6\xc3\xbc\xc5\x9f", "\xc3\xa7\xc3\xb6\xc3\xbc\xc5\x9f"},  // 4 chars, 8 bytes
    };
    for (const Case& c : cases) {
        std::string cmdline;
        const RunResult result = test::run_program(
            test::service_program(), c.args, root.env(), c.input, std::nullopt, [&](pid_t pid) {
                // Read while the program waits for its standard input.
                cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
            });
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(stored_password(root), c.password);
        EXPECT_TRUE(reload.wait(30000)) << "the agent is told to read its settings again";
        for (const std::string& seen : {result.out, result.err, cmdline, settings_of(root), root.log()}) {
            EXPECT_EQ(seen.find(c.password), std::string::npos) << seen;
        }
        EXPECT_EQ(settings_of(root).find("unattended_password="), 0u);
    }

    // An empty line clears, as clear-password does.
    write_file(root.data_dir() + "/settings.conf", "port=47800\nunattended_password=x\n");
    EXPECT_EQ(root.run({"set-password", "-"}, "\n").code, 0);
    EXPECT_EQ(settings_of(root), "port=47800\n");
    EXPECT_EQ(root.run({"set-password", "-"}, "Another-1\n").code, 0);
    EXPECT_EQ(stored_password(root), "Another-1");
    const RunResult cleared = root.run({"clear-password"});
    EXPECT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_EQ(settings_of(root), "port=47800\n");
}

// Whether pid waits for a flock on the file with this inode, as /proc/locks
// lists it ("N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF").
bool waits_for_lock(pid_t pid, ino_t inode) {
    std::istringstream locks(file_text("/proc/locks"));
    std::string line;
    const std::string file = ":" + std::to_string(inode);
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, type, mode, access, owner, where;
        fields >> number >> arrow >> type >> mode >> access >> owner >> where;
        if (arrow == "->" && owner == std::to_string(pid) && where.size() > file.size() &&
            where.compare(where.size() - file.size(), file.size(), file) == 0) {
            return true;
        }
    }
    return false;
}

// set-password and import-settings at once: each edit of the machine's
// settings waits for the one under way, and both end up in the file.
TEST(ServiceCommands, EditsOfTheSettingsWaitForEachOtherAndNoneIsLost) {
    ServiceRoot root;
    TempDir source;
    ASSERT_EQ(::mkdir(root.data_dir().c_str(), 0700), 0);
    const auto start = [&](const std::vector<std::string>& args, const std::string& input) {
        test::ChildSetup setup;
        setup.extra_env = root.env();
        setup.drop_env_prefix = "QEV_CONNECT_";
        auto child = std::make_unique<test::ChildProcess>(test::service_program(), args, setup);
        child->write_stdin(input);
        child->close_stdin();
        return child;
    };
    const std::vector<std::string> import = {"import-settings", "--from-config", source.path()};

    // While another edit holds the lock, both commands wait for it.
    write_file(source.file("settings.conf"), "fps=20\nport=47802\n");
    Fd held(::open((root.data_dir() + "/settings.conf.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat lock_file {};
    ASSERT_EQ(::fstat(held.get(), &lock_file), 0);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto password = start({"set-password", "-"}, "Secret-88\n");
    auto importer = start(import, "");
    bool both_wait = false;
    test::wait_until([&] {
        both_wait = waits_for_lock(password->pid(), lock_file.st_ino) &&
                    waits_for_lock(importer->pid(), lock_file.st_ino);
        return both_wait || password->wait(0) >= 0 || importer->wait(0) >= 0;
    });
    EXPECT_TRUE(both_wait) << "a command changed the settings while another edit was under way";
    held.close();
    EXPECT_EQ(password->wait(120000), 0);
    EXPECT_EQ(importer->wait(120000), 0);
    EXPECT_EQ(stored_password(root), "Secret-88");
    EXPECT_NE(("\n" + settings_of(root)).find("\nport=47802\n"), std::string::npos) << settings_of(root);

    // Many rounds of both at once: neither edit is ever lost.
    for (int round = 0; round < 20; ++round) {
        const std::string secret = "Round-secret-" + std::to_string(round);
        const std::string port = std::to_string(47000 + round);
        write_file(source.file("settings.conf"), "port=" + port + "\n");
        password = start({"set-password", "-"}, secret + "\n");
        importer = start(import, "");
        EXPECT_EQ(password->wait(120000), 0) << round;
        EXPECT_EQ(importer->wait(120000), 0) << round;
        EXPECT_EQ(stored_password(root), secret) << round;
        EXPECT_NE(("\n" + settings_of(root)).find("\nport=" + port + "\n"), std::string::npos) << round;
    }
}

TEST(ServiceCommands, ImportSettingsTakesTheTenSettingsInTheirOrder) {
    ServiceRoot root;
    TempDir source;
    write_file(source.file("settings.conf"),
               "port=1\r\nlanguage=tr\nautostart=1\nunattended_password=nope\nfps=20\n# note\nnoequals\n"
               "toolbar_pinned=1\nbanner_pinned=1\nport=47802\nserver=h:1\nquality=\nunknown=3\n");
    ::mkdir(root.data_dir().c_str(), 0700);
    write_file(root.data_dir() + "/settings.conf", "language=en\nquality=2\nunattended_password=kept\n");
    const RunResult result = root.run({"import-settings", "--from-config", source.path()});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(settings_of(root), "language=en\nunattended_password=kept\nfps=20\nport=47802\nserver=h:1\n");
}

// Something other than a regular file in place of a file of the data folder
// never holds a command: it is refused and left as it is, and the service's
// log says why.
TEST(ServiceCommands, NoFileOfTheDataFolderIsTakenUnlessItIsARegularFile) {
    TempDir source;
    write_file(source.file("settings.conf"), "fps=20\n");
    write_file(source.file("elsewhere.conf"), "fps=30\n");
    enum Kind { fifo, link };
    struct Case {
        const char* name;  // in the data folder
        Kind kind;
        std::vector<std::string> args;
        const char* input;
        int code;
    };
    const std::vector<std::string> import = {"import-settings", "--from-config", source.path()};
    const Case cases[] = {
        {"secret.key", fifo, {"set-password", "-"}, "Secret-88\n", 1},
        {"settings.conf", fifo, {"set-password", "-"}, "Secret-88\n", 1},
        {"settings.conf", fifo, {"clear-password"}, "", 1},
        {"settings.conf", fifo, import, "", 1},
        {"settings.conf", link, import, "", 1},
        {"settings.conf", fifo, {"uninstall"}, "", 0},  // its one edit is best effort
        {"settings.conf.lock", fifo, {"set-password", "-"}, "Secret-88\n", 1},
        {"settings.conf.lock", link, import, "", 1},
    };
    for (const Case& c : cases) {
        ServiceRoot root;
        ASSERT_EQ(::mkdir(root.data_dir().c_str(), 0700), 0);
        const std::string path = root.data_dir() + "/" + c.name;
        const int made = c.kind == fifo ? ::mkfifo(path.c_str(), 0600)
                                        : ::symlink(source.file("elsewhere.conf").c_str(), path.c_str());
        ASSERT_EQ(made, 0);
        const std::string what = std::string(c.name) + " " + c.args[0];
        const RunResult result = root.run(c.args, c.input);
        EXPECT_EQ(result.code, c.code) << what << ": " << result.err;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << what;
        EXPECT_TRUE(c.kind == fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << what << ": left as it was";
        EXPECT_EQ(file_text(source.file("elsewhere.conf")), "fps=30\n") << what;
        if (c.code == 1) {
            EXPECT_EQ(result.err, "cannot write the settings\n") << what;
            EXPECT_NE(root.log().find("cannot write the settings: "), std::string::npos) << what;
            EXPECT_NE(root.log().find(path), std::string::npos) << what << ": " << root.log();
        }
    }
}

// A folder of the owner's with a link to a folder of root's in it, and the
// path through that link to root's identity and settings.
std::string link_in_the_middle(const std::string& base, const TestUser& owner, const TestUser&) {
    ::mkdir((base + "/root").c_str(), 0755);
    ::mkdir((base + "/root/config").c_str(), 0755);
    for (const char* name : {"settings.conf", "key.pem", "cert.pem"}) {
        write_file(base + "/root/config/" + name, std::string(name) == "settings.conf" ? "fps=20\n" : "ROOT'S");
    }
    ::mkdir((base + "/home").c_str(), 0755);
    ::chown((base + "/home").c_str(), owner.uid, owner.gid);
    ::symlink((base + "/root").c_str(), (base + "/home/link").c_str());
    ::lchown((base + "/home/link").c_str(), owner.uid, owner.gid);
    return base + "/home/link/config";
}

TEST(ServiceCommands, ImportAndInstallReadNoLinksAndNoFilesOfOtherUsers) {
    TestUser owner("qevtestsvcown");
    TestUser other("qevtestsvcoth");
    ASSERT_TRUE(owner.ok() && other.ok());
    struct Case {
        const char* what;
        // Lays out the folder the command reads; returns its path.
        std::string (*setup)(const std::string& base, const TestUser& owner, const TestUser& other);
        bool as_owner_via_pkexec;  // PKEXEC_UID names the owner
        bool accepted;
    };
    const Case cases[] = {
        {"the owner's own file",
         [](const std::string& base, const TestUser& o, const TestUser&) {
             write_file(base + "/settings.conf", "fps=20\n");
             ::chown(base.c_str(), o.uid, o.gid);
             ::chown((base + "/settings.conf").c_str(), o.uid, o.gid);
             return base;
         },
         true, true},
        {"a link to a root file",
         [](const std::string& base, const TestUser& o, const TestUser&) {
             write_file(base + "/real.conf", "fps=20\n");
             ::symlink((base + "/real.conf").c_str(), (base + "/settings.conf").c_str());
             ::chown(base.c_str(), o.uid, o.gid);
             return base;
         },
         true, false},
        {"a file of another user in the owner's folder",
         [](const std::string& base, const TestUser& o, const TestUser& x) {
             write_file(base + "/settings.conf", "fps=20\n");
             ::chown(base.c_str(), o.uid, o.gid);
             ::chown((base + "/settings.conf").c_str(), x.uid, x.gid);
             return base;
         },
         true, false},
        {"another user's folder named by the caller",
         [](const std::string& base, const TestUser&, const TestUser& x) {
             write_file(base + "/settings.conf", "fps=20\n");
             ::chown(base.c_str(), x.uid, x.gid);
             ::chown((base + "/settings.conf").c_str(), x.uid, x.gid);
             return base;
         },
         true, false},
        {"the folder is a link",
         [](const std::string& base, const TestUser& o, const TestUser&) {
             ::mkdir((base + "/real").c_str(), 0755);
             write_file(base + "/real/settings.conf", "fps=20\n");
             ::chown((base + "/real").c_str(), o.uid, o.gid);
             ::chown((base + "/real/settings.conf").c_str(), o.uid, o.gid);
             ::symlink((base + "/real").c_str(), (base + "/link").c_str());
             return base + "/link";
         },
         true, false},
        {"root names a folder whose owner planted a link",
         [](const std::string& base, const TestUser& o, const TestUser&) {
             write_file(base + "/real.conf", "fps=20\n");
             ::symlink((base + "/real.conf").c_str(), (base + "/settings.conf").c_str());
             ::chown(base.c_str(), o.uid, o.gid);
             ::lchown((base + "/settings.conf").c_str(), o.uid, o.gid);
             return base;
         },
         false, false},
        {"root names a folder with a file of a third user",
         [](const std::string& base, const TestUser& o, const TestUser& x) {
             write_file(base + "/settings.conf", "fps=20\n");
             ::chown(base.c_str(), o.uid, o.gid);
             ::chown((base + "/settings.conf").c_str(), x.uid, x.gid);
             return base;
         },
         false, false},
        {"the owner names a path through a link of theirs", link_in_the_middle, true, false},
        {"root names a path through a link of the owner's", link_in_the_middle, false, false},
    };
    for (const Case& c : cases) {
        ServiceRoot root;
        TempDir base;
        const std::string folder = c.setup(base.path(), owner, other);
        std::vector<std::string> env;
        if (c.as_owner_via_pkexec) env.push_back("PKEXEC_UID=" + std::to_string(owner.uid));
        const RunResult result = root.run({"import-settings", "--from-config", folder}, "", std::nullopt, env);
        if (c.accepted) {
            EXPECT_EQ(result.code, 0) << c.what << ": " << result.err;
            EXPECT_EQ(settings_of(root), "fps=20\n") << c.what;
        } else {
            EXPECT_EQ(result.code, 1) << c.what;
            EXPECT_EQ(result.err, "no settings in that folder\n") << c.what;
            EXPECT_EQ(settings_of(root), "") << c.what;
        }

        // Install takes over the identity under the same rules.
        const std::string key = folder + "/key.pem";
        if (c.accepted) {
            write_file(key, "KEY");
            ::chown(key.c_str(), owner.uid, owner.gid);
        }
        const RunResult installed = root.run({"install", "--from-config", folder}, "", std::nullopt, env);
        EXPECT_EQ(installed.code, 0) << c.what << ": " << installed.err;
        EXPECT_EQ(file_text(root.data_dir() + "/settings.conf").find("fps=20") != std::string::npos, c.accepted)
            << c.what;
        if (c.accepted) {
            EXPECT_EQ(file_text(root.data_dir() + "/key.pem"), "KEY");
        } else {
            EXPECT_FALSE(exists(root.data_dir() + "/key.pem")) << c.what;
            EXPECT_FALSE(exists(root.data_dir() + "/cert.pem")) << c.what;
        }
    }
}

// A copy of the service program in a folder of its own, with the stand-in
// agent beside it as qev-connect and a file that is no program.
struct BuildFolder {
    TempDir dir;
    BuildFolder() {
        ::chmod(dir.path().c_str(), 0755);
        copy(test::service_program(), dir.file("qev-connect-service"));
        copy(QEV_STAND_IN_AGENT, dir.file("qev-connect"));
        write_file(dir.file("notes.txt"), "not a program\n");
        write_file(dir.file("settings.conf"), "port=1\n");
        ::mkdir(dir.file("sub").c_str(), 0755);
    }
    static void copy(const std::string& from, const std::string& to) {
        write_file(to, file_text(from));
        ::chmod(to.c_str(), 0755);
    }
    std::string program() const { return dir.file("qev-connect-service"); }
};

std::vector<std::string> folder_names(const std::string& path) {
    std::vector<std::string> names;
    const RunResult listing = test::run_program("/bin/ls", {"-A", path}, {});
    std::size_t pos = 0;
    while (pos < listing.out.size()) {
        const std::size_t end = listing.out.find('\n', pos);
        names.push_back(listing.out.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

TEST(ServiceCommands, InstallStatusUpdateAndUninstallWithThePlainBackend) {
    ServiceRoot root;
    BuildFolder build;
    TempDir user;
    write_file(user.file("key.pem"), "KEY");
    write_file(user.file("cert.pem"), "CERT");
    write_file(user.file("settings.conf"), "fps=15\nunattended_password=planted\n");

    RunResult status = root.run({"status"});
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.out, "not installed\n");

    const auto run_build = [&](const std::vector<std::string>& args) {
        return test::run_program(build.program(), args, root.env());
    };
    RunResult installed = run_build({"install", "--from-config", user.path()});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "installed in " + root.install_dir() + "\n");
    // Only the programs are copied, never what else lies beside them.
    EXPECT_EQ(folder_names(root.install_dir()),
              (std::vector<std::string>{"qev-connect", "qev-connect-service", "qev-connect-service.registered"}));
    EXPECT_EQ(file_text(root.data_dir() + "/key.pem"), "KEY");
    EXPECT_EQ(file_text(root.data_dir() + "/cert.pem"), "CERT");
    EXPECT_EQ(file_text(root.data_dir() + "/settings.conf"), "fps=15\n");
    struct stat st {};
    ASSERT_EQ(::stat((root.data_dir() + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    status = root.run({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, "running\n");
    const std::string first_pid = file_text(root.run_dir() + "/service.pid");

    // An update stops the service, replaces the programs, keeps the identity
    // and starts the service again; the last "--from-config" without a
    // folder takes over nothing.
    write_file(root.data_dir() + "/settings.conf", "fps=15\nunattended_password=x\n");
    installed = run_build({"install", "--from-config"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(root.run({"status"}).out, "running\n");
    EXPECT_NE(file_text(root.run_dir() + "/service.pid"), first_pid);
    EXPECT_EQ(file_text(root.data_dir() + "/key.pem"), "KEY");

    // Install from the install folder itself copies nothing and restarts.
    installed = test::run_program(root.install_dir() + "/qev-connect-service", {"install"}, root.env());
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(root.run({"status"}).out, "running\n");

    const RunResult removed = root.run({"uninstall"});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "removed (this computer keeps its ID for a later install)\n");
    status = root.run({"status"});
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.out, "not installed\n");
    EXPECT_EQ(settings_of(root), "fps=15\n") << "the unattended password is removed";
    EXPECT_TRUE(exists(root.install_dir() + "/qev-connect-service")) << "programs stay for a later install";
    EXPECT_TRUE(exists(root.data_dir() + "/key.pem"));
    const std::string log = root.log();
    EXPECT_NE(log.find("service started"), std::string::npos);
    EXPECT_NE(log.rfind("service stopped"), std::string::npos);

    // A second uninstall finds nothing to remove and still succeeds.
    EXPECT_EQ(root.run({"uninstall"}).code, 0);
}

TEST(ServiceCommands, StatusOfAnInstalledServiceThatDoesNotRunIsStopped) {
    ServiceRoot root;
    ScopedEnv install("QEV_CONNECT_INSTALL_DIR", root.install_dir().c_str());
    ScopedEnv run("QEV_CONNECT_RUN_DIR", root.run_dir().c_str());
    ScopedEnv backend("QEV_CONNECT_SERVICE_BACKEND", "plain");
    EXPECT_FALSE(service_running());
    ASSERT_EQ(root.run({"install"}).code, 0);
    EXPECT_TRUE(service_running());
    // A killed service leaves its pid file behind; its lock went with it.
    const std::string pid = file_text(root.run_dir() + "/service.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return root.run({"status"}).out == "stopped\n"; }));
    const RunResult status = root.run({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(exists(root.run_dir() + "/service.pid"));
    EXPECT_FALSE(service_running());
}

TEST(ServiceCommands, WithoutRootEveryChangeNeedsAdministratorRights) {
    TestUser user("qevtestsvcusr");
    ASSERT_TRUE(user.ok());
    ServiceRoot root;
    TempDir fake;
    ::chmod(fake.path().c_str(), 0777);
    // A stand-in for pkexec that notes how it was run and what it was given.
    write_file(fake.file("pkexec"),
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + fake.file("args") + "\ncat > " + fake.file("input") +
                   "\nexit ${FAKE_CODE:-0}\n");
    ::chmod(fake.file("pkexec").c_str(), 0755);
    const RunAs as{user.uid, user.gid};
    const std::vector<std::vector<std::string>> commands = {
        {"install"}, {"uninstall"}, {"set-password", "-"}, {"clear-password"},
        {"import-settings", "--from-config", "/tmp"}};
    for (const auto& command : commands) {
        const std::string input = command[0] == "set-password" ? "Secret-88\n" : "";
        RunResult result = root.run(command, input, as, {"QEV_CONNECT_PKEXEC=/nonexistent/pkexec"});
        EXPECT_EQ(result.code, 5) << command[0];
        EXPECT_EQ(result.err, "administrator rights are needed\n") << command[0];
        result = root.run(command, input, as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec"), "FAKE_CODE=126"});
        EXPECT_EQ(result.code, 5) << command[0] << ": declined";
        result = root.run(command, input, as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec"), "FAKE_CODE=3"});
        EXPECT_EQ(result.code, 3) << command[0] << ": the elevated run's exit code";
    }
    EXPECT_FALSE(exists(root.data_dir())) << "nothing was changed without rights";

    // The elevated run gets the password on its standard input only.
    RunResult result =
        root.run({"set-password", "-"}, "Secret-88\n", as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec")});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(file_text(fake.file("args")), test::service_program() + "\nset-password\n-\n");
    EXPECT_EQ(file_text(fake.file("input")), "Secret-88\n");
    // Folders reach the elevated run as absolute paths (it may start elsewhere).
    result = root.run({"import-settings", "--from-config", "conf"}, "", as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec")});
    EXPECT_EQ(file_text(fake.file("args")), test::service_program() + "\nimport-settings\n--from-config\n/conf\n");
    result = root.run({"install", "--from-config", "conf", "x"}, "", as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec")});
    EXPECT_EQ(file_text(fake.file("args")), test::service_program() + "\ninstall\n--from-config\n/conf\nx\n");
    // A short password is refused before anyone is asked for rights.
    ::unlink(fake.file("args").c_str());
    EXPECT_EQ(root.run({"set-password", "-"}, "short\n", as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec")}).code, 2);
    EXPECT_FALSE(exists(fake.file("args")));

    // Status needs no rights.
    RunResult status = root.run({"status"}, "", as);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.out, "not installed\n");
    ASSERT_EQ(root.run({"install"}).code, 0);
    status = root.run({"status"}, "", as);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, "running\n");
}

// A password given as an argument is refused before anything else happens,
// whoever runs the command: the settings stay byte for byte as they were and
// nobody is asked for rights.
TEST(ServiceCommands, APasswordArgumentIsRefusedAndChangesNothing) {
    TestUser user("qevtestsvcarg");
    ASSERT_TRUE(user.ok());
    ServiceRoot root;
    TempDir fake;
    ::chmod(fake.path().c_str(), 0777);
    // A stand-in for pkexec that notes that it was run.
    write_file(fake.file("pkexec"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + fake.file("args") + "\n");
    ::chmod(fake.file("pkexec").c_str(), 0755);
    ASSERT_EQ(root.run({"set-password", "-"}, "Secret-88\n").code, 0);
    const std::string before = settings_of(root);

    const std::vector<std::vector<std::string>> refused = {
        {"set-password", "Another-99"}, {"set-password"},  {"set-password", ""}, {"set-password", "-", "Another-99"},
        {"set-password", "Another-99", "-"}, {"set-password", "--"},
    };
    for (const auto& args : refused) {
        for (const std::optional<RunAs>& as : {std::optional<RunAs>(), std::optional<RunAs>({user.uid, user.gid})}) {
            std::string shown = as ? "as a user:" : "as root:";
            for (const std::string& arg : args) shown += "[" + arg + "]";
            const RunResult result =
                root.run(args, "Another-99\n", as, {"QEV_CONNECT_PKEXEC=" + fake.file("pkexec")});
            EXPECT_EQ(result.code, 2) << shown;
            EXPECT_EQ(result.err, kPasswordOnStandardInput) << shown;
            EXPECT_EQ(result.out, "") << shown;
            EXPECT_EQ(settings_of(root), before) << shown;
        }
    }
    EXPECT_FALSE(exists(fake.file("args"))) << "pkexec was run";
    EXPECT_EQ(stored_password(root), "Secret-88");
}

TEST(ServiceUnit, PassesSystemdVerification) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    }
    TempDir dir;
    const std::string unit = dir.file("qev-connect.service");
    write_file(unit, systemd_unit_text(test::service_program()));
    const RunResult result =
        test::run_program("/usr/bin/systemd-analyze", {"verify", "--man=no", unit}, {"SYSTEMD_LOG_LEVEL=warning"});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    const std::string text = file_text(unit);
    EXPECT_NE(text.find("ExecStart=" + test::service_program() + " run\n"), std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
}

// What `systemctl is-active` prints: a service that is starting already
// counts as running, so that the App does not host beside it.
TEST(ServiceUnit, ActiveStatesThatCountAsRunning) {
    const struct {
        const char* word;
        ServiceState state;
    } cases[] = {
        {"active", ServiceState::running},       {"activating", ServiceState::running},
        {"reloading", ServiceState::running},    {"inactive", ServiceState::stopped},
        {"deactivating", ServiceState::stopped}, {"failed", ServiceState::stopped},
        {"", ServiceState::stopped},             {"active ", ServiceState::stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(service_state_from_active_state(c.word), c.state);
    }
}

}  // namespace
}  // namespace remote
