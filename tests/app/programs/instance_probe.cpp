// Starts as the single instance of a folder and tells what happened:
// "primary" or "handed" (exit 0); a primary then writes "command TEXT" for
// each received command (line feeds as "\n") and ends at "replace" or when
// its standard input closes.
//   instance_probe RUNTIME_DIR FOLDER COMMAND BUILD_TAG NAME [FIND_TRIES]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 6) return 64;
    remote::InstanceTimings timings;
    if (argc > 6) timings.find_tries = std::atoi(argv[6]);
    remote::SingleInstance instance(argv[1], timings);
    if (!instance.start(argv[2], argv[3], argv[4], argv[5])) {
        std::printf("handed\n");
        return 0;
    }
    std::printf("primary\n");
    std::fflush(stdout);
    std::atomic<bool> input_closed{false};
    std::thread watch([&input_closed] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        input_closed = true;
    });
    watch.detach();
    while (!input_closed) {
        std::string command;
        if (!instance.wait_command(command, 50)) continue;
        std::string shown;
        for (char c : command) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("command %s\n", shown.c_str());
        std::fflush(stdout);
        if (command == "replace") return 0;
    }
    return 0;
}
