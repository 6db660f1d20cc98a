// A host process with one remote command line, for the tests that kill the
// host: it opens a shell over a loopback connection, types the command given
// as its argument (if any), starts a long program, prints "shell-pid=<pid>"
// and waits to be killed.
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "files/shell_screen.h"
#include "files/shell_service.h"
#include "transport/frame.h"

#include "loopback_peers.h"

using namespace remote;

namespace {

Message shell_message(MessageType type, uint32_t id, const std::string& bytes) {
    PayloadWriter writer;
    writer.put_u32(id);
    if (type == MessageType::ShellOpen) writer.put_u16(80).put_u16(24);
    writer.put_bytes(bytes.data(), bytes.size());
    Message message;
    message.type = static_cast<uint8_t>(type);
    message.payload = writer.bytes;
    return message;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string first = argc > 1 ? std::string(argv[1]) + "; " : std::string();
    LoopbackPeers peers;
    if (!open_loopback_peers(peers)) return 1;
    Connection& host = *peers.host;
    Connection& viewer = *peers.viewer;
    std::string error;

    ShellService service(host);
    service.handle(shell_message(MessageType::ShellOpen, 1, ""), true);
    service.handle(shell_message(MessageType::ShellInput, 1, first + "echo @'shell-pid='$$; sleep 1000\r"), true);

    ShellScreen screen;
    for (;;) {
        Message message;
        if (!viewer.receive(message, error)) {
            std::fprintf(stderr, "receive: %s\n", error.c_str());
            return 1;
        }
        if (message.type != static_cast<uint8_t>(MessageType::ShellOutput) || message.payload.size() < 4) continue;
        screen.feed(reinterpret_cast<const char*>(message.payload.data() + 4), message.payload.size() - 4);
        const std::string text = screen.text(ShellScreen::kMaxLines);
        // Only finished lines: the last one may still be growing.
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            const std::size_t at = line.find("@shell-pid=");
            if (at != std::string::npos) {
                std::printf("%s\n", line.c_str() + at + 1);
                std::fflush(stdout);
                for (;;) ::pause();
            }
        }
    }
}
