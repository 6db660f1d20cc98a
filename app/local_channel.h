// A small message channel between processes of this computer, on a Unix
// stream socket. One process runs a Server, others connect with a Client;
// both sides send messages of a one-byte kind and a byte payload. Reading and
// writing happen on the channel's threads; what arrives waits as events that
// the owner's main thread takes on each turn of its loop.
//
// A server runs one thread for all its peers: it never waits on one peer,
// holds memory only for the bytes a peer has sent and the frames queued for
// it, and ends a peer that stalls.
//
// User mode: the socket lives in the user's runtime folder (mode 0600) and
// both ends talk only to a peer of their own user. System mode: the socket
// lives in a root-owned folder (/run/qev-connect); the server talks only to
// root and to the user signed in at the computer's seat, and a client talks
// only to a server running as root.
//
// On the socket, each message is one frame: a 4-byte little-endian length L
// (1 + payload length, 1..kMaxFrame), the kind byte, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace remote::local {

// Largest value of a frame's length field; a payload is at most one byte less.
inline constexpr size_t kMaxFrame = 0x100000;
inline constexpr size_t kMaxPayload = kMaxFrame - 1;

// One queued event. A message has both flags false; connect and disconnect
// events have kind 0 and no payload.
struct Event {
    uint32_t peer = 0;  // the server's number for the client; 0 on the client side
    uint8_t kind = 0;
    std::string payload;
    bool connected = false;     // a client has connected (server side only)
    bool disconnected = false;  // the connection has ended
};

// Waits of the channel; the defaults are the product's.
struct ChannelTimings {
    // Client: how long one piece of up to 64 KiB of a frame may wait to be
    // written before the send fails and ends the connection. Server: how long
    // a peer's queued frames may wait without a byte of them being written
    // before that peer is ended.
    int write_timeout_ms = 5000;
    // How long a client waits for room in a busy server's queue of new
    // connections, twice at most.
    int busy_wait_ms = 2000;
    // Server: how long a peer may take to send the rest of a frame it has
    // begun; a peer that stops in the middle of a frame is ended. A peer
    // between frames may stay silent as long as it likes.
    int frame_timeout_ms = 5000;
};

// What one server holds at most; the defaults are the product's.
struct ChannelLimits {
    // Connected peers of one user, and of all users together; a connection
    // past either is closed unanswered and gets no number.
    size_t peers_per_user = 32;
    size_t peers = 64;
    // Bytes of frames waiting to be written to one peer; a send that finds
    // no room ends that peer.
    size_t queued_bytes = 2 * (kMaxFrame + 4);
};

// The folder of system-mode sockets: the machine's run folder
// (machine_run_dir: /run/qev-connect, or QEV_CONNECT_RUN_DIR) unless a test
// names another one (an empty text restores the default).
std::string system_folder();
void set_system_folder(const std::string& folder);

// The socket's path for a channel name: in system mode in system_folder(),
// else in the user's runtime folder; empty when the name is not usable (empty,
// holding "/", or too long for a socket address) or there is no runtime folder.
std::string pipe_path(const std::string& name, bool system_mode);

// The usage link's channel name for a configuration folder:
// "qev-connect-ui-" and the folder's 16-digit hash.
std::string user_channel_name(const std::string& folder);

// Whether uid is the effective user of this process.
bool trusted_owner(uid_t uid);

class Server {
public:
    explicit Server(ChannelTimings timings = {}, ChannelLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops a running server, then opens the channel. On failure error is
    // "the channel is in use" (another server holds the name, or this user may
    // not make it) or "the channel could not be made". Not from the channel's
    // own threads.
    bool start(const std::string& name, bool system_mode, std::string& error);
    // Ends the channel: threads joined, sockets closed, the socket file
    // removed, queued events discarded. Not from the channel's own threads.
    void stop();
    bool running() const;

    // All queued events in arrival order; the queue is then empty.
    std::vector<Event> take_events();
    // Queues one frame for one client and returns at once; the channel's
    // thread writes it. False when the peer is unknown or has ended, the
    // payload is longer than kMaxPayload or the peer's queue has no room for
    // it. A false send ends that peer's connection (its disconnect event
    // follows); so does a queue that is not written within the write time-out.
    bool send(uint32_t peer, uint8_t kind, const std::string& payload);
    // send to every peer of peers(), in ascending order.
    void broadcast(uint8_t kind, const std::string& payload);
    // The connected peers, ascending.
    std::vector<uint32_t> peers() const;
    // Called on the channel's threads after each queued event, never with a
    // lock of the channel held; an empty function clears it.
    void set_wake(std::function<void()> wake);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Client {
public:
    explicit Client(ChannelTimings timings = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Closes an open connection, then connects. On failure error is "no one
    // is there" or "the channel is not the one expected".
    bool connect(const std::string& name, bool system_mode, std::string& error);
    // Ends the connection and discards queued events; no disconnect event.
    void close();
    // True from a successful connect until the connection ends or is closed.
    bool connected() const;
    // One frame to the server; false when not connected, the payload is
    // longer than kMaxPayload or the write fails (which ends the connection).
    bool send(uint8_t kind, const std::string& payload);
    std::vector<Event> take_events();
    void set_wake(std::function<void()> wake);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::local
