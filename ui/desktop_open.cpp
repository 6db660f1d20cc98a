/*
 * Turns file paths into percent-encoded file addresses and starts an opener program on them as a
 * detached child. spawn_opener launches the program through posix_spawnp with a reset signal
 * state, input and descriptor set. reap_aside waits for the child on a detached thread, so the
 * caller never waits for it.
 */
#include "ui/desktop_open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace remote::ui {

std::string file_address(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string address = "file://";
    address.reserve(address.size() + path.size() * 3);
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~' || b == '/';
        if (plain) {
            address += c;
        } else {
            address += '%';
            address += kHex[b >> 4];
            address += kHex[b & 0x0F];
        }
    }
    return address;
}

pid_t spawn_opener(const std::string& program, const std::string& address, std::string& error) {
    // A file manager or browser of root's on a user's display would be the
    // user's: whatever it opens, it opens as root.
    if (::geteuid() == 0) {
        error = "cannot start " + program + ": not as root";
        return -1;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handling of every signal keep this program's blocked or ignored
    // signals from passing to the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input becomes /dev/null, and every descriptor from 3 up is closed in the child
    // only.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program_arg = program;
    std::string address_arg = address;
    // argv needs mutable char pointers, hence the local copies that outlive the spawn.
    char* argv[] = {program_arg.data(), address_arg.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) {
        error = "cannot start " + program + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

void reap_aside(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child is reaped when the program ends.
    }
}

}  // namespace remote::ui
