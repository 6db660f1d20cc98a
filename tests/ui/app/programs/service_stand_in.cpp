// Stands in for qev-connect-service: writes its arguments after the program
// name, one per line, then "stdin:" and everything its standard input held,
// into the file that QEV_STAND_IN_RECORD names (whole, by a rename), and
// exits with the code in QEV_STAND_IN_EXIT (0 without it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* target = std::getenv("QEV_STAND_IN_RECORD");
    const char* code = std::getenv("QEV_STAND_IN_EXIT");
    if (target == nullptr) return 99;
    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";
    record += "stdin:";
    char buffer[256];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) record.append(buffer, static_cast<size_t>(n));
    const std::string temporary = std::string(target) + ".part";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return 98;
    std::fwrite(record.data(), 1, record.size(), out);
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), target) != 0) return 97;
    return code ? std::atoi(code) : 0;
}
