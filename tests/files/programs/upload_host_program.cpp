// A host process in the middle of an upload, for the test of what a killed
// host leaves: its file service receives the start of a file for the target
// given as the argument, prints "ready" once the partial file holds those
// bytes, and waits to be killed.
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "files/file_service.h"
#include "transport/frame.h"

#include "loopback_peers.h"

using namespace remote;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: upload_host_program TARGET\n");
        return 2;
    }
    LoopbackPeers peers;
    if (!open_loopback_peers(peers)) return 1;
    Connection& host = *peers.host;
    Connection& viewer = *peers.viewer;
    std::string error;
    host.receive_timeout_ms.store(0);

    FileService service(host);
    std::thread receive_loop([&] {
        Message message;
        std::string receive_error;
        while (host.receive(message, receive_error)) service.handle(message, true);
    });

    PayloadWriter put;
    put.put_u32(1).put_string(argv[1]).put_u64(1000);
    PayloadWriter data;
    data.put_u32(1).put_bytes("partial", 7);
    // Messages are handled in order: the listing answer comes after the
    // upload has been opened and written to.
    PayloadWriter list;
    list.put_u32(2).put_string("/");
    if (!viewer.send(MessageType::FilePut, put.bytes) || !viewer.send(MessageType::FileData, data.bytes) ||
        !viewer.send(MessageType::FileList, list.bytes)) {
        std::fprintf(stderr, "send failed\n");
        return 1;
    }
    for (;;) {
        Message message;
        if (!viewer.receive(message, error)) {
            std::fprintf(stderr, "receive: %s\n", error.c_str());
            return 1;
        }
        if (message.type == static_cast<uint8_t>(MessageType::FileDone)) {
            std::fprintf(stderr, "the upload failed\n");
            return 1;
        }
        if (message.type == static_cast<uint8_t>(MessageType::FileListReply)) break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
