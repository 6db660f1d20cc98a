// The viewer decoder's memory for a stream of a given size and number of
// reference frames. Encoding and decoding run as two commands so that the
// encoder's own memory does not count:
//   decoder_memory_bench encode WIDTH HEIGHT REFS PICTURES FILE
//   decoder_memory_bench decode FILE
// "decode" prints the pictures shown, the decoder's answer and the peak
// resident memory of the process (run it under /usr/bin/time -v as well).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "session/h264_decoder.h"
#include "tests/session/x264_stream.h"

namespace {

int encode(int width, int height, int refs, int pictures, const char* path) {
    const std::vector<std::vector<uint8_t>> packets = remote::test::x264_stream(width, height, refs, pictures);
    std::ofstream out(path, std::ios::binary);
    for (const std::vector<uint8_t>& packet : packets) {
        const uint32_t size = static_cast<uint32_t>(packet.size());
        out.write(reinterpret_cast<const char*>(&size), sizeof size);
        out.write(reinterpret_cast<const char*>(packet.data()), size);
    }
    std::printf("%zu packets\n", packets.size());
    return packets.empty() ? 1 : 0;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int decode(const char* path) {
    std::ifstream in(path, std::ios::binary);
    remote::H264Decoder decoder;
    std::string error;
    if (!decoder.open(error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    const long before = peak_kib();
    int shown = 0;
    AVFrame* latest = nullptr;  // the viewer keeps the newest picture
    uint32_t size = 0;
    while (in.read(reinterpret_cast<char*>(&size), sizeof size)) {
        std::vector<uint8_t> packet(size);
        in.read(reinterpret_cast<char*>(packet.data()), size);
        std::vector<AVFrame*> pictures;
        if (!decoder.decode(packet.data(), static_cast<int>(size), shown, pictures, error)) {
            std::printf("refused: %s\n", error.c_str());
            break;
        }
        for (AVFrame* picture : pictures) {
            av_frame_free(&latest);
            latest = picture;
            ++shown;
        }
    }
    av_frame_free(&latest);
    std::printf("pictures shown: %d\npeak resident before decoding: %ld KiB\npeak resident: %ld KiB\n", shown, before,
                peak_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "encode") == 0)
        return encode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    std::fprintf(stderr, "usage: decoder_memory_bench encode W H REFS PICTURES FILE | decode FILE\n");
    return 2;
}
