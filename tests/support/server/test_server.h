// An ID/relay server for the tests, on 127.0.0.1: a plain TCP listener and a
// "wss://" listener (TLS outside, the "/ws-connect" upgrade, then the same
// protocol inside). Each stream either starts with a Join frame (it is then a
// relay stream, spliced to the other side of the same token) or with TLS
// under the server's own identity, after which messages are exchanged.
// Switches force the faults the client must survive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/server_link.h"
#include "tests/support/server/acceptor.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/socket.h"

namespace remote::test {

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(plain_.port()); }
    std::string wss_address() const { return "wss://127.0.0.1:" + std::to_string(wss_.port()); }
    uint16_t wss_port() const { return wss_.port(); }
    // Lower-case hex of the server certificate's SHA-256.
    std::string fingerprint() const;
    ServerEndpoint endpoint() const { return {address(), fingerprint()}; }
    ServerEndpoint wss_endpoint() const { return {wss_address(), fingerprint()}; }

    // One message a client sent, with the key of its certificate.
    struct Received {
        Message message;
        tls::Fingerprint client{};
        int64_t at_us = 0;  // now_us when it arrived
    };
    // One Join a relay stream carried.
    struct JoinSeen {
        std::string token;
        uint8_t role = 0;
        bool has_ticket = false;
        std::string ticket;
    };

    // --- Switches (set before the client acts) ---
    std::atomic<bool> silent{false};          // answers nothing, not even Ping
    std::atomic<bool> wrong_host_key{false};  // ConnectReply names another key
    std::atomic<bool> refuse_join{false};     // Join answered with Bye
    std::atomic<bool> close_on_join{false};   // Join answered by closing the stream
    std::atomic<int> cut_replies{-1};         // >= 0: replies cut to that many bytes
    std::atomic<bool> joined_when_paired{false};  // Joined only once both sides are there
    // Relay route and relay list given in ConnectReply and Incoming.
    void set_route(const RelayRoute& route, const std::vector<RelayEntry>& relays);
    // The ticket a Join to this server must carry (empty: none needed).
    void require_ticket(const std::string& ticket);
    // Replaces the answer to one request type (e.g. Bye with a text, Pong).
    void set_reply(MessageType request, const Message& reply);
    // Answer Register with Bye(text) instead of Registered.
    void set_register_bye(std::optional<std::string> text);
    // Answer Register with this ID instead of the host's own.
    void set_register_id(std::optional<std::string> id);
    // The IDs given from now on count up from first (271828000 unless set):
    // hosts of other tests on this computer may answer for the usual ones on
    // the local network.
    void set_first_id(int first);
    // Payload of AccountInfo answers and pushes.
    void set_account_info(const std::vector<uint8_t>& payload);
    // Address given in LinkCode answers.
    void set_link_url(const std::string& url);

    // --- Observations ---
    std::vector<Received> received(MessageType type) const;
    bool wait_received(MessageType type, size_t count, int timeout_ms = 20000) const;
    std::vector<JoinSeen> joins() const;
    bool wait_joins(size_t count, int timeout_ms = 20000) const;
    // Successful registrations so far.
    int registrations() const;
    bool wait_registrations(int count, int timeout_ms = 20000) const;
    // The ID given to the host with this certificate key (empty: none).
    std::string id_of(const tls::Fingerprint& host) const;
    // Whether the host with this ID is registered on a live connection.
    bool online(const std::string& id) const;

    // --- Actions ---
    // Sends a message to the registered host with this ID.
    bool push(const std::string& id, MessageType type, const std::vector<uint8_t>& payload);
    // Ends every server connection (the server "goes away" for its clients).
    void drop_connections();

private:
    struct Client {
        std::shared_ptr<Connection> connection;
        tls::Fingerprint key{};
        std::string id;  // set once registered
    };

    void serve(Socket s, bool secure);
    void serve_relay(Socket s);
    void serve_messages(Socket s, const std::string& peer);
    void handle(const std::shared_ptr<Client>& client, const Message& message);
    void reply(Connection& connection, MessageType type, std::vector<uint8_t> payload);
    void splice(Socket a, Socket b);

    std::shared_ptr<tls::Identity> identity_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::map<tls::Fingerprint, std::string> ids_;
    int first_id_ = 271828000;
    int next_id_ = 0;
    int registrations_ = 0;
    std::vector<Received> received_;
    std::vector<JoinSeen> joins_;
    std::map<std::string, Socket> waiting_relay_;  // token -> first joined stream
    RelayRoute route_;
    std::vector<RelayEntry> relays_;
    std::string ticket_;
    std::map<uint8_t, Message> replies_;
    std::optional<std::string> register_bye_;
    std::optional<std::string> register_id_;
    std::vector<uint8_t> account_info_;
    std::string link_url_ = "https://console.test/link";
    // Last: their threads use everything above.
    LoopbackAcceptor plain_;
    LoopbackAcceptor wss_;
};

// A new in-memory identity for a test peer.
std::shared_ptr<tls::Identity> new_test_identity();

}  // namespace remote::test
