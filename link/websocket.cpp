/*
 * Carries a program's bytes over a WebSocket. start_bridge joins one end of a local socket pair to
 * the network link and hands a WsBridge to a detached thread. Its loop turns bytes from the
 * program into binary frames queued in ws_out for the TLS stream or raw socket, while network
 * bytes gather in net_in and ws_read_frames moves their payloads into to_local for the program.
 * Capped buffers pause reading until they drain. The close handshake or a close time-out ends the
 * loop, then ws_bridge closes both sockets. accept_websocket does the server-side upgrade.
 */
#include "link/websocket.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <mbedtls/sha1.h>

#include "transport/random.h"

namespace remote {

namespace {

// Raised in start_bridge before the thread starts, lowered when the thread finishes or fails to
// start; bridge_count reads it.
std::atomic<int> live_bridges{0};

// Writes as much of buffer as the sink takes now. Returns the count taken
// (possibly 0) or -1 when the sink failed.
template <typename Write>
long write_front(const std::vector<uint8_t>& buffer, Write write) {
    // Zero means the sink takes nothing more now, so the loop stops with what was written; a
    // partial count keeps going.
    size_t done = 0;
    while (done < buffer.size()) {
        const int n = write(buffer.data() + done, buffer.size() - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// XORs n bytes with the 4-byte masking key, key byte (i mod 4) on byte i,
// eight bytes at a time.
void apply_mask(uint8_t* p, size_t n, const uint8_t key[4]) {
    // The 8-byte pattern holds the key twice; as the word loop steps by 8, byte i always meets
    // key[i & 3], and the tail loop stays in phase. With n = 11, bytes 0 to 7 go as one word and
    // bytes 8, 9, 10 get key[0], key[1], key[2]. XOR undoes itself, so one call both masks and
    // unmasks.
    uint8_t pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = key[i & 3];
    uint64_t word_key;
    std::memcpy(&word_key, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        word ^= word_key;
        std::memcpy(p + i, &word, 8);
    }
    for (; i < n; ++i) p[i] ^= key[i & 3];
}

// count must not exceed buffer.size().
void erase_front(std::vector<uint8_t>& buffer, size_t count) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
}

// The loop of one bridge; returns when the tunnel has ended. The caller
// closes the sockets.
void run_bridge(WsBridge& bridge) {
    WsFrameState state;
    state.client = bridge.client;
    // Bytes that came with the upgrade header are parsed before the loop, so frames already there
    // reach the program.
    state.net_in = std::move(bridge.pending);
    bool net_failed = false;
    bool local_closed = false;
    int64_t last_write_us = now_us();
    int64_t close_sent_us = 0;
    std::vector<uint8_t> scratch(kWsNetChunk);
    tls::Stream* stream = bridge.tls.get();
    const Socket net = bridge.net_socket;
    const Socket local = bridge.local_socket;
    const WsTimings& timings = bridge.timings;

    (void)set_nonblocking(local, true);
    ws_read_frames(state);
    if (state.protocol_error) return;

    for (;;) {
        // Program to network: every piece read becomes one binary frame.
        if (!local_closed && !state.close_sent) {
            while (state.ws_out.size() < kWsBufferLimit) {
                // A negative count ends the program side; zero means nothing more for now. Reads
                // of at most kWsLocalChunk keep each frame to 16384 bytes.
                const int n = recv_some(local, scratch.data(), kWsLocalChunk);
                if (n < 0) {
                    local_closed = true;
                    break;
                }
                if (n == 0) break;
                ws_write_frame(state.ws_out, kWsBinary, scratch.data(), static_cast<size_t>(n), bridge.client);
            }
        }
        // Queues one empty close frame, once, after the program's end closed or the peer's close
        // arrived; close_sent then stops local reads and pong answers, and close_sent_us starts
        // the close time-out.
        auto queue_close = [&] {
            if ((local_closed || state.close_received) && !state.close_sent) {
                ws_write_frame(state.ws_out, kWsClose, nullptr, 0, bridge.client);
                state.close_sent = true;
                close_sent_us = now_us();
            }
        };
        queue_close();

        // Network to program.
        if (!net_failed && !state.close_received) {
            // Reading pauses while to_local or net_in is at its cap; each read is parsed at once
            // so a close or protocol error stops reading early.
            while (state.to_local.size() < kWsBufferLimit && state.net_in.size() < kWsNetInLimit) {
                const int n = stream ? stream->read(scratch.data(), scratch.size())
                                     : recv_some(net, scratch.data(), scratch.size());
                if (n < 0) {
                    net_failed = true;
                    break;
                }
                if (n == 0) break;
                state.net_in.insert(state.net_in.end(), scratch.begin(), scratch.begin() + n);
                ws_read_frames(state);
                if (state.close_received || state.protocol_error) break;
            }
        }
        // Picks up bytes held back in an earlier turn while to_local was full, when the read loop
        // above may not have run.
        ws_read_frames(state);
        if (state.protocol_error) return;
        // A close frame that arrived in this turn is answered in this turn,
        // before the end checks could end the tunnel without the answer.
        queue_close();

        int64_t now = now_us();
        // Only the client pings, only with nothing queued and no network write for ping_after_us.
        if (bridge.client && !state.close_sent && state.ws_out.empty() &&
            now - last_write_us >= timings.ping_after_us) {
            ws_write_frame(state.ws_out, kWsPing, nullptr, 0, true);
        }

        if (net_failed) {
            // With the network failed, queued frames can go nowhere and are dropped.
            state.ws_out.clear();
        } else if (!state.ws_out.empty()) {
            const long done = write_front(state.ws_out, [&](const uint8_t* p, size_t n) {
                return stream ? stream->write(p, n) : send_some(net, p, n);
            });
            if (done < 0) {
                net_failed = true;
                state.ws_out.clear();
            } else if (done > 0) {
                erase_front(state.ws_out, static_cast<size_t>(done));
                // last_write_us moves only on real progress, and the ping timer counts from it.
                last_write_us = now_us();
            }
        }

        if (local_closed) {
            // Data for a closed program end is dropped.
            state.to_local.clear();
        } else if (!state.to_local.empty()) {
            const long done =
                write_front(state.to_local, [&](const uint8_t* p, size_t n) { return send_some(local, p, n); });
            if (done < 0) {
                local_closed = true;
                state.to_local.clear();
            } else {
                erase_front(state.to_local, static_cast<size_t>(done));
            }
        }

        now = now_us();
        // Ends once the peer closed or the network failed, all data reached the program, and,
        // unless the network failed, every queued frame, the close answer included, went out.
        if ((state.close_received || net_failed) && state.to_local.empty() && (net_failed || state.ws_out.empty()))
            return;
        if (local_closed && state.close_sent && (state.ws_out.empty() || net_failed)) return;
        // Stops waiting for the peer's close after close_wait_us.
        if (close_sent_us != 0 && now - close_sent_us >= timings.close_wait_us) return;

        const bool local_read = state.ws_out.size() < kWsBufferLimit && !local_closed && !state.close_sent;
        const bool local_write = !state.to_local.empty();
        const bool net_read = !state.close_received && !net_failed && state.to_local.size() < kWsBufferLimit &&
                              state.net_in.size() < kWsNetInLimit;
        const bool net_write = !state.ws_out.empty() && !net_failed;
        // A TLS stream can hold decrypted bytes that the socket no longer signals, so polling
        // could sleep on them; another turn reads them first.
        if (net_read && stream != nullptr && stream->pending() > 0) continue;
        // Frames already received but held back while the program was slow.
        if (state.held_back && state.to_local.size() < kWsBufferLimit) continue;

        // An entry that wants nothing is left out, so that a hung-up socket
        // that is no longer read cannot wake the poll over and over.
        pollfd entries[2] = {};
        // An fd of -1 makes poll skip the entry.
        entries[0].fd = (local_read || local_write) ? local : -1;
        entries[0].events = static_cast<short>((local_read ? POLLIN : 0) | (local_write ? POLLOUT : 0));
        entries[1].fd = (net_read || net_write) ? net : -1;
        entries[1].events = static_cast<short>((net_read ? POLLIN : 0) | (net_write ? POLLOUT : 0));
        // The client's shorter wait lets the ping timer be checked about once a second.
        int wait = bridge.client ? timings.client_poll_ms : timings.server_poll_ms;
        if (close_sent_us != 0) {
            // Wake in time for the close time-out.
            const int64_t left_ms = (close_sent_us + timings.close_wait_us - now) / 1000 + 1;
            if (left_ms < wait) wait = static_cast<int>(left_ms < 0 ? 0 : left_ms);
        }
        const int r = ::poll(entries, 2, wait);
        // EINTR just loops; any other poll error, or a closed handle reported as POLLNVAL, ends
        // the bridge.
        if (r < 0 && errno != EINTR) return;
        if ((entries[0].revents | entries[1].revents) & POLLNVAL) return;
    }
}

void bridge_thread(WsBridge* raw) {
    // The thread owns the bridge from here; the count drops only after ws_bridge has closed both
    // sockets.
    ws_bridge(std::unique_ptr<WsBridge>(raw));
    live_bridges.fetch_sub(1);
}


bool real_ip_text(const std::string& value) {
    // A character check only, not a parse: up to 45 hex digits, dots and colons, 45 being the
    // longest IPv6 text form.
    if (value.empty() || value.size() > 45) return false;
    for (char c : value) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                        c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void ws_write_frame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* payload, size_t length, bool mask) {
    const uint8_t mask_bit = mask ? 0x80 : 0x00;
    // First byte: FIN set plus the low four bits of the opcode.
    out.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0f)));
    // Under 126 the length sits in the second byte; up to 65535 it takes marker 126 and two
    // big-endian bytes; beyond, marker 127 and eight. A masked 300-byte frame gives 0xFE, 0x01,
    // 0x2C.
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(mask_bit | length));
    } else if (length <= 65535) {
        out.push_back(static_cast<uint8_t>(mask_bit | 126));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(static_cast<uint8_t>(mask_bit | 127));
        const uint64_t value = static_cast<uint32_t>(length);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    }
    // The key follows the length; the payload is copied after it and masked in place, so a masked
    // empty frame still carries a key.
    uint8_t key[4] = {};
    if (mask) {
        tls::random_bytes(key, sizeof key);
        out.insert(out.end(), key, key + 4);
    }
    const size_t start = out.size();
    if (length > 0) out.insert(out.end(), payload, payload + length);
    if (mask) apply_mask(out.data() + start, length, key);
}

void ws_read_frames(WsFrameState& state) {
    state.held_back = false;
    std::vector<uint8_t>& in = state.net_in;
    // A full to_local parses nothing; held_back tells the bridge loop that unparsed bytes wait.
    if (state.to_local.size() >= kWsBufferLimit) {
        state.held_back = !in.empty();
        return;
    }
    size_t pos = 0;
    // Only complete frames are consumed; a partial header or payload stays in net_in for a later
    // pass.
    while (!state.close_received && !state.protocol_error) {
        const size_t left = in.size() - pos;
        if (left < 2) break;
        const uint8_t opcode = in[pos] & 0x0f;
        const bool masked = (in[pos + 1] & 0x80) != 0;
        uint64_t length = in[pos + 1] & 0x7f;
        size_t header = 2;
        if (length == 126) {
            if (left < 4) break;
            length = (uint64_t{in[pos + 2]} << 8) | in[pos + 3];
            header = 4;
        } else if (length == 127) {
            if (left < 10) break;
            length = 0;
            for (size_t i = 0; i < 8; ++i) length = (length << 8) | in[pos + 2 + i];
            // Only the eight-byte form can exceed kWsMaxFrame; the two-byte form tops out at
            // 65535.
            if (length > kWsMaxFrame) {
                state.protocol_error = true;
                break;
            }
            header = 10;
        }
        if (masked) header += 4;
        // Written as left - header < length so that header + length cannot overflow.
        if (left < header || left - header < length) break;
        uint8_t* payload = in.data() + pos + header;
        const size_t n = static_cast<size_t>(length);
        if (masked) {
            uint8_t key[4];
            // The masking key is the four bytes just before the payload; the payload is unmasked
            // in place.
            std::memcpy(key, payload - 4, 4);
            apply_mask(payload, n, key);
        }
        switch (opcode) {
        // FIN is not checked: continuation and binary payloads are appended in order. A text frame
        // (opcode 1) falls to the default and is a protocol error.
        case kWsContinuation:
        case kWsBinary:
            state.to_local.insert(state.to_local.end(), payload, payload + n);
            break;
        case kWsClose:
            state.close_received = true;
            break;
        case kWsPing:
            // A pong echoes the ping's payload, only within the 125-byte control limit and before
            // our close; masked on the client side.
            if (n <= 125 && !state.close_sent) ws_write_frame(state.ws_out, kWsPong, payload, n, state.client);
            break;
        case kWsPong:
            break;
        default:
            state.protocol_error = true;
            break;
        }
        pos += header + n;
        // Stops as soon as to_local reaches the cap, marking held_back when bytes remain and the
        // tunnel is still open.
        if (state.to_local.size() >= kWsBufferLimit) {
            state.held_back = pos < in.size() && !state.close_received && !state.protocol_error;
            break;
        }
    }
    // Consumed frames leave net_in in one erase.
    erase_front(in, pos);
}

std::string websocket_accept(const std::string& key) {
    // SHA-1 of the key joined with the RFC 6455 GUID, in base64; empty when hashing fails.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    if (mbedtls_sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest) != 0) return {};
    return base64(digest, sizeof digest);
}

void ws_bridge(std::unique_ptr<WsBridge> bridge) {
    try {
        run_bridge(*bridge);
    } catch (...) {
        // A failed allocation or random draw ends this tunnel only.
    }
    try {
        // An exception from the loop still reaches this point; close_notify is tried once, and
        // both sockets are then shut down and closed.
        if (bridge->tls) bridge->tls->close_notify();
    } catch (...) {
    }
    shutdown_socket(bridge->net_socket);
    close_socket(bridge->net_socket);
    shutdown_socket(bridge->local_socket);
    close_socket(bridge->local_socket);
    bridge->net_socket = kInvalidSocket;
    bridge->local_socket = kInvalidSocket;
}

Socket start_bridge(TunnelLink& link, bool client, std::vector<uint8_t> pending, std::string& error,
                    const WsTimings& timings) {
    Socket program_end = kInvalidSocket;
    Socket bridge_end = kInvalidSocket;
    // Without a socket pair the link is closed here, so the caller has nothing to release.
    if (!make_socket_pair(program_end, bridge_end)) {
        error = "no local socket pair";
        if (link.tls) link.tls->close_notify();
        close_socket(link.socket);
        link.socket = kInvalidSocket;
        return kInvalidSocket;
    }
    // The bridge now owns the network socket and TLS stream; link.socket is cleared so the caller
    // does not close it too.
    auto* bridge = new WsBridge;
    bridge->net_socket = link.socket;
    bridge->tls = std::move(link.tls);
    bridge->local_socket = bridge_end;
    bridge->client = client;
    bridge->pending = std::move(pending);
    bridge->timings = timings;
    link.socket = kInvalidSocket;
    // Raised before the thread exists, so the count already includes the thread when it runs.
    live_bridges.fetch_add(1);
    try {
        std::thread(bridge_thread, bridge).detach();
    } catch (...) {
        // A thread that cannot start undoes the count, closes every socket and deletes the bridge.
        live_bridges.fetch_sub(1);
        if (bridge->tls) bridge->tls->close_notify();
        close_socket(bridge->net_socket);
        close_socket(bridge_end);
        close_socket(program_end);
        delete bridge;
        error = "cannot start the tunnel thread";
        return kInvalidSocket;
    }
    return program_end;
}

Socket accept_websocket(Socket s, std::string& peer, std::string& error) {
    TunnelLink link;
    // A plain socket: the link carries no TLS stream.
    link.socket = s;
    return accept_websocket(link, peer, error);
}

Socket accept_websocket(TunnelLink& link, std::string& peer, std::string& error, const WsTimings& timings) {
    (void)set_nonblocking(link.socket, true);
    // One 10-second deadline covers reading the request and sending the 101 reply.
    const int64_t deadline = now_us() + 10'000'000;
    std::string header;
    std::vector<uint8_t> rest;
    if (!read_http_header(link, header, rest, deadline)) {
        drop_link(link);
        error = "no HTTP request";
        return kInvalidSocket;
    }
    const std::string request_line = http_status_line(header);
    std::string path;
    // The path is the request line after "GET " up to the next space; a query after "/ws-connect?"
    // is accepted.
    if (request_line.size() > 4) {
        path = request_line.substr(4);
        path = path.substr(0, path.find(' '));
    }
    const std::string key = http_header(header, "Sec-WebSocket-Key");
    const bool path_ok = path == "/ws-connect" || path.rfind("/ws-connect?", 0) == 0;
    const bool upgrade_ok = lower_ascii(http_header(header, "Upgrade")).find("websocket") != std::string::npos;
    // Upgrade is matched case-insensitively as containing "websocket". The 400 reply is sent with
    // its own one-second limit, and its result is ignored.
    if (request_line.rfind("GET ", 0) != 0 || !path_ok || !upgrade_ok || key.empty()) {
        (void)send_all_until(link, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             now_us() + 1'000'000);
        drop_link(link);
        error = "not a WebSocket request";
        return kInvalidSocket;
    }
    const std::string real_ip = http_header(header, "X-Real-IP");
    // Only a value passing real_ip_text replaces peer, IPv6 in brackets and with port 0: "::1"
    // becomes "[::1]:0".
    if (real_ip_text(real_ip))
        peer = (real_ip.find(':') != std::string::npos ? "[" + real_ip + "]" : real_ip) + ":0";

    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              websocket_accept(key) + "\r\n\r\n";
    if (!send_all_until(link, reply, deadline)) {
        drop_link(link);
        error = "client went away";
        return kInvalidSocket;
    }
    // Bytes after the request header go to the bridge; false makes it the server side, with
    // unmasked frames and no pings.
    return start_bridge(link, false, std::move(rest), error, timings);
}

int bridge_count() {
    // A snapshot that may change right after it is read.
    return live_bridges.load();
}

}  // namespace remote
