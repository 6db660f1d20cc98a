// Stands in for the desktop's opener: writes its arguments after the
// program name, each ended by a zero byte, into the file that
// QEV_RECORD_ARGS names (whole, by a rename), and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* target = std::getenv("QEV_RECORD_ARGS");
    if (target == nullptr) return 2;
    const std::string temporary = std::string(target) + ".part";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::fwrite(arg.data(), 1, arg.size() + 1, out);
    }
    if (std::fclose(out) != 0) return 4;
    return std::rename(temporary.c_str(), target) == 0 ? 0 : 5;
}
