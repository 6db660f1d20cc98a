// Stands in for the desktop program's agent mode in the service's tests: it
// waits on the agent's quit event and notes what happens in "stand-in.log"
// in the data folder: "started PID DISPLAY XAUTHORITY X SEAT", where X tells
// whether it could open that display ("x11" or "no-x11") and SEAT is the user
// the service named as the one at the seat ("-": none), and "quit PID".
// SIGUSR1 makes it end by itself with code 7; when the file
// "stand-in-ignores-quit" is in the data folder it never obeys the event.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "app/platform.h"

namespace {

void note(const std::string& line) {
    FILE* file = std::fopen((remote::machine_data_dir() + "/stand-in.log").c_str(), "a");
    if (file == nullptr) return;
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
}

void on_usr1(int) { ::_exit(7); }

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "-";
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2 || std::string(argv[1]) != "--agent") return 2;
    std::signal(SIGUSR1, on_usr1);
    remote::NamedEventWaiter quit("Global\\QEVConnectAgentQuit");
    const std::string pid = std::to_string(::getpid());
    if (!quit.ok()) {
        note("no quit event " + pid + " " + quit.error());
        return 3;
    }
    Display* display = XOpenDisplay(nullptr);
    note("started " + pid + " " + env("DISPLAY") + " " + env("XAUTHORITY") + (display != nullptr ? " x11" : " no-x11") +
         " " + env(remote::kSeatUserVariable));
    if (display != nullptr) XCloseDisplay(display);
    struct stat st {};
    const bool ignores = ::stat((remote::machine_data_dir() + "/stand-in-ignores-quit").c_str(), &st) == 0;
    for (;;) {
        if (quit.wait(-1) && !ignores) break;
    }
    note("quit " + pid);
    return 0;
}
