// The connect worker against real hosts on 127.0.0.1 (a host session with
// the test doubles for the screen, the input and the clipboard, reached
// directly or by ID through the loopback ID/relay server) and against
// listeners that stall an attempt in one chosen stage; and the presence poll
// against a scripted answer and against the ID server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/session/doubles.h"
#include "tests/session/loopback_host.h"
#include "tests/support/server/test_server.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"
#include "ui/connect_flow.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace remote::ui {
namespace {

using test::eventually;
using test::TestServer;

constexpr const char* kPassword = "135790";
constexpr int kWaitMs = 20000;
// Longer than any test waits: only a cancel can end a stalled stage.
constexpr int kForeverMs = 600000;
// How long a cancel may take: far more than it needs, and half the shortest
// time-out of a stage it must cut short (the ID server's answer).
constexpr int kPromptMs = kServerTimeoutMs / 2;

// Counts the worker's wake calls, as the App's event loop would see them.
class WakeCount {
public:
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Waits until a wake after the count seen; false after timeout_ms.
    bool wait_after(uint64_t seen, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
};

// Drives a worker as the App's turns do: take, then wait for the next wake.
struct Driver {
    WakeCount wakes;
    std::unique_ptr<ConnectWorker> worker = std::make_unique<ConnectWorker>([this] { wakes.wake(); });
    std::vector<StageReport> stages;
    ConnectProgress outcome;

    // Turns until until() holds or the attempt ended; the result of until().
    // A turn follows a wake, or look_ms when until() waits for something
    // other than the worker.
    bool turn_until(const std::function<bool()>& until, int timeout_ms = kWaitMs, int look_ms = kWaitMs) {
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        for (;;) {
            const uint64_t seen = wakes.count();
            ConnectProgress progress = worker->take();
            stages.insert(stages.end(), progress.stages.begin(), progress.stages.end());
            if (progress.done)
                outcome = std::move(progress);
            if (until() || outcome.done)
                return until();
            const int64_t left_ms = (deadline - now_us()) / 1000;
            if (left_ms <= 0)
                return until();
            wakes.wait_after(seen, static_cast<int>(std::min<int64_t>(left_ms, look_ms)));
        }
    }
    bool finish(int timeout_ms = kWaitMs) {
        return turn_until([this] { return outcome.done; }, timeout_ms);
    }
    bool reached(ConnectStage stage) {
        for (const StageReport& s : stages)
            if (s.stage == static_cast<int>(stage))
                return true;
        return false;
    }
};

std::vector<StageReport> stages_up_to(ConnectStage last, int consent_seconds = 0) {
    std::vector<StageReport> out;
    for (int s = 0; s <= static_cast<int>(last); ++s)
        out.push_back({s, s == static_cast<int>(ConnectStage::AwaitingConsent) ? consent_seconds : 0});
    return out;
}

// A session that only a cancel can stop in any stage, and that asks no one
// on the network for a device ID.
std::unique_ptr<ViewerSession> patient_session() {
    auto session = std::make_unique<ViewerSession>();
    session->lan_lookup = false;
    ViewerTimings& t = session->timings;
    t.connect_ms = t.handshake_ms = t.answer_ms = t.admission_ms = kForeverMs;
    t.pending_min_ms = kForeverMs;
    return session;
}

class ConnectFlow : public test::LoopbackHostTest {
protected:
    ConnectFlow() : LoopbackHostTest(kPassword, "flow host") {}

    ConnectWorker::Request request(const std::string& target, const std::string& password = kPassword,
                                   const ServerEndpoint& server = {}) {
        return {target, password, viewer_identity, server};
    }

    // A person at the host who answers the next consent request.
    std::thread answer_consent(bool accept) {
        return std::thread([this, accept] {
            if (eventually([&] { return host->status().consent_pending; }, kWaitMs))
                host->answer_consent(host->status().consent_id, accept, Permissions{1, 1});
        });
    }
};

// ---------------------------------------------------------------------------
// Reaching a host

TEST_F(ConnectFlow, AnAddressIsConnectedWithEveryStageInOrder) {
    struct Case {
        const char* name;
        bool ask;
    };
    for (const Case& c : {Case{"unattended host", false}, Case{"the host's user accepts", true}}) {
        SCOPED_TRACE(c.name);
        options.always_ask = c.ask;
        options.consent_timeout_s = 42;
        start_host();
        Driver flow;
        std::thread person;
        if (c.ask)
            person = answer_consent(true);
        ASSERT_TRUE(flow.worker->start(request(parse_connect_target(" \t" + host_address() + "\t ").text)));
        EXPECT_TRUE(flow.worker->running());
        EXPECT_FALSE(flow.worker->start(request(host_address())));  // one attempt at a time
        ASSERT_TRUE(flow.finish());
        if (person.joinable())
            person.join();

        ASSERT_TRUE(flow.outcome.ok) << flow.outcome.error;
        EXPECT_FALSE(flow.worker->running());
        EXPECT_EQ(flow.stages, c.ask ? stages_up_to(ConnectStage::AwaitingConsent, 42)
                                     : stages_up_to(ConnectStage::Authenticated));
        ASSERT_TRUE(flow.outcome.session);
        ViewerSession& viewer = *flow.outcome.session;
        EXPECT_TRUE(viewer.connected);
        EXPECT_FALSE(viewer.via_server);
        EXPECT_EQ(viewer.host_name(), "flow host");
        EXPECT_TRUE(eventually([&] { return host->status().viewer_connected; }, kWaitMs));

        // The handed-over session keeps waking the owner: pictures arrive.
        const uint64_t handed_over = flow.wakes.count();
        EXPECT_TRUE(flow.wakes.wait_after(handed_over, kWaitMs));
        EXPECT_TRUE(eventually([&] {
            VideoFrame frame = viewer.take_frame();
            const bool got = frame.picture != nullptr;
            av_frame_free(&frame.picture);
            return got;
        }, kWaitMs));
        // A new attempt may start once the outcome was taken.
        flow.outcome.session.reset();
        EXPECT_TRUE(eventually([&] { return !host->status().viewer_connected; }, kWaitMs));
        host->stop();
    }
}

TEST_F(ConnectFlow, ADeviceIdIsReachedThroughTheServer) {
    TestServer server;
    start_host(&server);
    ASSERT_TRUE(eventually([&] { return host->status().link_state == "online"; }, kWaitMs))
        << host->status().link_state;
    const std::string id = host->status().id;
    ASSERT_EQ(id.size(), 9u);

    // Typed with blanks around and dashes between the groups.
    const ConnectTarget target =
        parse_connect_target("  " + id.substr(0, 3) + "-" + id.substr(3, 3) + "-" + id.substr(6) + " ");
    EXPECT_EQ(target.target(), id);
    Driver flow;
    auto session = std::make_unique<ViewerSession>();
    session->lan_lookup = false;
    ASSERT_TRUE(flow.worker->start(request(target.text, kPassword, server.endpoint()), std::move(session)));
    ASSERT_TRUE(flow.finish());
    ASSERT_TRUE(flow.outcome.ok) << flow.outcome.error;
    EXPECT_TRUE(flow.outcome.session->via_server);
    EXPECT_EQ(flow.stages, stages_up_to(ConnectStage::Authenticated));
}

// A TCP socket bound to a port of the system's choice on 127.0.0.1, not
// listening yet; port is set to that port.
Socket bound_loopback_socket(uint16_t& port) {
    const Socket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return fd;
}

// A port on 127.0.0.1 that is bound but not listening: connections to it
// are refused for as long as this object lives.
class RefusingPort {
public:
    RefusingPort() {
        uint16_t port = 0;
        fd_ = bound_loopback_socket(port);
        address_ = "127.0.0.1:" + std::to_string(port);
    }
    ~RefusingPort() { close_socket(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    const std::string& address() const { return address_; }

private:
    Socket fd_ = kInvalidSocket;
    std::string address_;
};

TEST_F(ConnectFlow, FailuresEndWithTheSessionsReasonShownCapitalised) {
    options.consent_timeout_s = 30;
    const RefusingPort refusing;
    enum class To { host, refusing_port, device_id };
    struct Case {
        const char* name;
        bool ask;
        To to;
        const char* password;
        std::string message;  // as the overlay shows it
        std::vector<StageReport> stages;
    };
    const Case cases[] = {
        {"wrong password", false, To::host, "000000", "Wrong password", stages_up_to(ConnectStage::Encrypted)},
        {"the host's user declines", true, To::host, kPassword, "The remote user declined the connection",
         stages_up_to(ConnectStage::AwaitingConsent, 30)},
        {"nobody listens", false, To::refusing_port, kPassword,
         "Cannot connect to " + refusing.address() + ": Connection refused", {}},
        {"a device ID without a server", false, To::device_id, kPassword,
         "No ID server configured; enter an IP address instead", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.always_ask = c.ask;
        start_host();
        Driver flow;
        std::thread person;
        if (c.ask)
            person = answer_consent(false);
        auto session = std::make_unique<ViewerSession>();
        session->lan_lookup = false;
        const std::string target = c.to == To::host            ? host_address()
                                   : c.to == To::refusing_port ? refusing.address()
                                                               : std::string("123 456 789");
        ASSERT_TRUE(flow.worker->start(request(target, c.password), std::move(session)));
        ASSERT_TRUE(flow.finish());
        if (person.joinable())
            person.join();
        EXPECT_FALSE(flow.outcome.ok);
        EXPECT_FALSE(flow.outcome.session);
        EXPECT_EQ(connect_failure_message(flow.outcome.error), c.message);
        EXPECT_EQ(flow.stages, c.stages);
        EXPECT_FALSE(flow.worker->running());
        host->stop();
    }
}

// ---------------------------------------------------------------------------
// Cancelling in every stage

// Whether a TCP connection from this computer to 127.0.0.1:port waits for
// the other side's SYN-ACK (its SYN went unanswered).
bool syn_sent_to(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02")
            return true;
    }
    return false;
}

enum class Stall { tcp_connect, tls_handshake, password_proof };

// A listener on 127.0.0.1 that lets a viewer get no further than one stage:
// a full accept queue (the viewer's SYN goes unanswered), a connection that
// is accepted and never answered, or one that completes TLS and then says
// nothing.
class StallingListener {
public:
    explicit StallingListener(Stall stall) : stall_(stall) {
        fd_ = bound_loopback_socket(port_);
        if (stall == Stall::tcp_connect) {
            // Room for one connection, taken at once: later SYNs are dropped.
            EXPECT_EQ(::listen(fd_, 0), 0);
            std::string peer, error;
            filler_ = connect_tcp(address_text(), 0, peer, error, kWaitMs);
            EXPECT_NE(filler_, kInvalidSocket) << error;
            return;
        }
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingListener() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (Socket s : {fd_, filler_, accepted_})
            if (s != kInvalidSocket)
                close_socket(s);
    }
    StallingListener(const StallingListener&) = delete;
    StallingListener& operator=(const StallingListener&) = delete;

    std::string address_text() const { return "127.0.0.1:" + std::to_string(port_); }

    // Whether the viewer now waits in the stalled stage.
    bool stalled(Driver& flow) {
        switch (stall_) {
        case Stall::tcp_connect: return syn_sent_to(port_);
        case Stall::tls_handshake: return flow.reached(ConnectStage::Reached) && accepted_ready_;
        case Stall::password_proof: return flow.reached(ConnectStage::Encrypted) && tls_done_;
        }
        return false;
    }

private:
    void serve() {
        while (!stop_ && poll_socket(fd_, true, false, 20) == 0) {
        }
        if (stop_)
            return;
        accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        accepted_ready_ = accepted_ != kInvalidSocket;
        if (stall_ != Stall::password_proof || accepted_ == kInvalidSocket)
            return;
        std::string error;
        stream_ = tls::peer_handshake(accepted_, 1, test::new_test_identity(), kWaitMs, error, std::string());
        tls_done_ = stream_ != nullptr;
    }

    Stall stall_;
    Socket fd_ = kInvalidSocket;
    Socket filler_ = kInvalidSocket;
    Socket accepted_ = kInvalidSocket;
    uint16_t port_ = 0;
    std::unique_ptr<tls::Stream> stream_;
    std::atomic<bool> accepted_ready_{false};
    std::atomic<bool> tls_done_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ConnectFlow, CancelEndsTheAttemptInEveryStage) {
    options.always_ask = true;
    options.consent_timeout_s = 600;
    // Where the attempt stalls: at a listener, at the ID server (which does
    // not answer, or names a relay where the host never turns up), or at a
    // host whose user never answers.
    enum class At { listener, server_answer, relay, consent };
    struct Case {
        const char* name;
        At at;
        Stall stall;  // for At::listener
        std::vector<StageReport> stages;
    };
    const Case cases[] = {
        {"a TCP connect that hangs", At::listener, Stall::tcp_connect, {}},
        {"the TLS handshake", At::listener, Stall::tls_handshake, stages_up_to(ConnectStage::Reached)},
        {"the password proof", At::listener, Stall::password_proof, stages_up_to(ConnectStage::Encrypted)},
        {"the ID server's answer", At::server_answer, {}, {}},
        {"the wait for the host at the relay", At::relay, {}, {}},
        {"the wait for the host's consent", At::consent, {}, stages_up_to(ConnectStage::AwaitingConsent, 600)},
    };
    for (const Case& c : cases) {
        // Either the overlay's Cancel or the App going away mid-attempt.
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (destroy ? ", worker destroyed" : ", cancelled"));
            std::unique_ptr<StallingListener> listener;
            std::unique_ptr<TestServer> server;
            ServerEndpoint endpoint;
            std::string target = "123 456 789";
            if (c.at == At::listener) {
                listener = std::make_unique<StallingListener>(c.stall);
                target = listener->address_text();
            } else if (c.at == At::consent) {
                start_host();
                target = host_address();
            } else {
                server = std::make_unique<TestServer>();
                endpoint = server->endpoint();
                if (c.at == At::server_answer) {
                    server->silent = true;
                } else {
                    PayloadWriter reply;
                    reply.put_u8(1).put_string("").put_string("token-1");
                    const std::array<uint8_t, 32> key{};
                    reply.put_bytes(key.data(), key.size());
                    const Message answer{static_cast<uint8_t>(MessageType::ConnectReply), 0, reply.bytes};
                    server->set_reply(MessageType::ConnectRequest, answer);
                    server->joined_when_paired = true;
                }
            }
            Driver flow;
            ASSERT_TRUE(flow.worker->start(request(target, kPassword, endpoint), patient_session()));
            const auto stalled = [&] {
                switch (c.at) {
                case At::listener: return listener->stalled(flow);
                case At::server_answer: return !server->received(MessageType::ConnectRequest).empty();
                case At::relay: return !server->joins().empty();
                case At::consent: return flow.reached(ConnectStage::AwaitingConsent);
                }
                return false;
            };
            // The stalling listener wakes nobody: look every few milliseconds.
            ASSERT_TRUE(flow.turn_until(stalled, kWaitMs, 10)) << flow.outcome.error;
            EXPECT_EQ(flow.stages, c.stages);

            // The attempt ends while the stage's own time-out is still far
            // away (the ID server's waits are the shortest of them).
            if (destroy) {
                // The destructor cancels and joins.
                std::atomic<bool> gone{false};
                std::thread owner([&] {
                    flow.worker.reset();
                    gone = true;
                });
                EXPECT_TRUE(eventually([&] { return gone.load(); }, kPromptMs));
                owner.join();
            } else {
                flow.worker->cancel();
                ASSERT_TRUE(flow.finish(kPromptMs));
                EXPECT_FALSE(flow.outcome.ok);
                EXPECT_EQ(flow.outcome.error, kCancelledText);
                EXPECT_FALSE(flow.outcome.session);
                EXPECT_FALSE(flow.worker->running());
            }
            if (host) {
                // The host stops asking its user as soon as the viewer leaves.
                EXPECT_TRUE(eventually([&] { return !host->status().consent_pending; }, kWaitMs));
                end_host();
            }
        }
    }
}

TEST_F(ConnectFlow, ACancelAfterTheHandOverLeavesTheSessionAlone) {
    start_host();
    Driver flow;
    ASSERT_TRUE(flow.worker->start(request(host_address())));
    ASSERT_TRUE(flow.finish());
    ASSERT_TRUE(flow.outcome.ok) << flow.outcome.error;
    flow.worker->cancel();
    flow.worker.reset();
    EXPECT_FALSE(flow.outcome.session->cancel);
    EXPECT_TRUE(flow.outcome.session->connected);
}

// ---------------------------------------------------------------------------
// Presence

// The server's answers, scripted: each query takes the next answer.
struct ScriptedServer {
    std::mutex mutex;
    std::vector<std::vector<std::string>> asked;
    std::vector<bool> next_online;
    bool next_ok = true;

    PresencePoll::Query query() {
        return [this](const ServerEndpoint&, const std::vector<std::string>& ids, std::vector<bool>& online,
                      std::string& error) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(ids);
            online = next_online;
            if (!next_ok)
                error = "server unreachable";
            return next_ok;
        };
    }
    size_t queries() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }
};

// Polls until the running query's answer is applied; its result.
bool settle(PresencePoll& poll, WakeCount& wakes, int64_t now, const ServerEndpoint& server,
            const std::vector<std::string>& book, bool& changed) {
    changed = false;
    const int64_t deadline = now_us() + int64_t{kWaitMs} * 1000;
    while (poll.running()) {
        const uint64_t seen = wakes.count();
        changed = poll.poll(now, false, server, book) || changed;
        if (!poll.running())
            return true;
        if (now_us() > deadline)
            return false;
        wakes.wait_after(seen, kWaitMs);
    }
    return true;
}

TEST(PresencePollTest, AsksEveryThirtySecondsForTheBooksPlainIds) {
    ScriptedServer script;
    WakeCount wakes;
    PresencePoll poll(script.query(), [&] { wakes.wake(); });
    const ServerEndpoint server{"127.0.0.1:1", "ab"};
    std::vector<std::string> book = {"123456789", "1234567890123", "12345678a", "", "42", "555000111"};
    for (int i = 0; i < 70; ++i)
        book.push_back(std::to_string(100000000 + i));
    bool changed = false;

    // Nothing is asked without a server or while a session is shown.
    EXPECT_FALSE(poll.poll(0, false, ServerEndpoint{}, book));
    EXPECT_FALSE(poll.poll(0, true, server, book));
    EXPECT_FALSE(poll.running());

    script.next_online = {true, false, true};
    EXPECT_FALSE(poll.poll(1000, false, server, book));
    ASSERT_TRUE(settle(poll, wakes, 1000, server, book, changed));
    EXPECT_TRUE(changed);
    ASSERT_EQ(script.queries(), 1u);
    const std::vector<std::string> asked = script.asked[0];
    ASSERT_EQ(asked.size(), PresencePoll::kMaxIds);
    EXPECT_EQ(asked[0], "123456789");
    EXPECT_EQ(asked[1], "42");
    EXPECT_EQ(asked[2], "555000111");
    EXPECT_EQ(asked[3], "100000000");
    // Only the answered IDs are marked.
    EXPECT_EQ(poll.presence(), (std::map<std::string, bool>{{"123456789", true}, {"42", false}, {"555000111", true}}));

    // Not again within 30 s; at 30 s the same answer changes nothing.
    EXPECT_FALSE(poll.poll(1000 + PresencePoll::kPeriodUs - 1, false, server, book));
    EXPECT_EQ(script.queries(), 1u);
    poll.poll(1000 + PresencePoll::kPeriodUs, false, server, book);
    ASSERT_TRUE(settle(poll, wakes, 1000 + PresencePoll::kPeriodUs, server, book, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(script.queries(), 2u);

    // A device going offline is a change; so is a failed query, which clears
    // every mark; a second failure changes nothing more.
    const int64_t later = 1000 + 2 * PresencePoll::kPeriodUs;
    script.next_online = {true, false, false};
    poll.poll(later, false, server, book);
    ASSERT_TRUE(settle(poll, wakes, later, server, book, changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(poll.presence().at("555000111"));
    script.next_ok = false;
    for (const bool expect_change : {true, false}) {
        poll.ask_again();
        poll.poll(later, false, server, book);
        ASSERT_TRUE(settle(poll, wakes, later, server, book, changed));
        EXPECT_EQ(changed, expect_change);
        EXPECT_TRUE(poll.presence().empty());
    }

    // A book without a usable ID asks nothing.
    const size_t before = script.queries();
    poll.ask_again();
    EXPECT_FALSE(poll.poll(later, false, server, {"1234567890123", "abc"}));
    EXPECT_FALSE(poll.running());
    EXPECT_EQ(script.queries(), before);
}

TEST_F(ConnectFlow, PresenceMarksARegisteredHostOnline) {
    TestServer server;
    start_host(&server);
    ASSERT_TRUE(eventually([&] { return host->status().link_state == "online"; }, kWaitMs));
    const std::string id = host->status().id;
    std::string absent = "000000000";
    if (absent == id)
        absent = "000000001";
    WakeCount wakes;
    PresencePoll poll(PresencePoll::server_query(viewer_identity), [&] { wakes.wake(); });
    const std::vector<std::string> book = {absent, id};
    bool changed = false;
    poll.poll(0, false, server.endpoint(), book);
    ASSERT_TRUE(settle(poll, wakes, 0, server.endpoint(), book, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(poll.presence(), (std::map<std::string, bool>{{absent, false}, {id, true}}));
}

}  // namespace
}  // namespace remote::ui
