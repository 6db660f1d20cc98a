// Stands in for a session window: records what it was started with into the
// file named by QEV_TEST_RECORD and ends, or, when QEV_TEST_HOLD names a
// file, first waits until nobody holds an exclusive lock (flock) on it. Each record is
// "TAG LENGTH\nBYTES\n" with TAG arg (argv[1..]), env or fd (an open
// descriptor's number) or sig (the SigBlk and SigIgn lines of its
// /proc/self/status, blocked and ignored signals); the file appears complete (written, then renamed).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

extern char** environ;

namespace {

void add(std::string& out, const char* tag, const std::string& bytes) {
    out += std::string(tag) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

void add_open_descriptors(std::string& out) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) add(out, "fd", entry->d_name);
    }
    ::closedir(dir);
}

void add_signal_state(std::string& out) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
        std::string text(line);
        if (text.rfind("SigBlk:", 0) == 0 || text.rfind("SigIgn:", 0) == 0) {
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            add(out, "sig", text);
        }
    }
    std::fclose(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    add_open_descriptors(out);
    add_signal_state(out);
    for (int i = 1; i < argc; ++i) add(out, "arg", argv[i]);
    for (char** e = environ; *e; ++e) add(out, "env", *e);

    const char* record = std::getenv("QEV_TEST_RECORD");
    if (!record) return 64;
    const std::string temp = std::string(record) + ".part";
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) return 65;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if (std::fclose(file) != 0 || !written || std::rename(temp.c_str(), record) != 0) return 66;

    if (const char* hold = std::getenv("QEV_TEST_HOLD")) {
        const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 67;
        ::close(fd);
    }
    return 0;
}
