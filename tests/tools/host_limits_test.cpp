// The host program's limits seen from outside: the memory and the descriptors
// of a real qev-connect-host while strangers press on it over loopback from
// several addresses of 127.0.0.0/8.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_tls.h"
#include "files/file_service.h"
#include "tests/tools/programs_fixture.h"
#include "transport/frame.h"
#include "transport/pake.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {
namespace {

using test::kProgramWaitMs;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// What the host promises about connections that have not proved the
// password: so many at once (so many per address), frames up to this size
// and this much received and unread per connection.
constexpr int kUnprovedCap = 16;
constexpr int kUnprovedPerAddress = 4;
constexpr int64_t kFrameLimit = 64 * kKiB;
constexpr int64_t kInboxLimit = 256 * kKiB;

// Whether the programs' resident memory is their own: a sanitizer's
// allocator keeps freed blocks in quarantine and adds shadow memory, so
// such builds run the traffic (and check it for memory faults) without
// comparing the figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// Figures of a process from /proc/<pid>/status, in bytes.
struct Memory {
    int64_t rss = -1;   // resident now
    int64_t peak = -1;  // resident at most, since the start or the last reset
};

Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        int64_t kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") m.rss = kib * kKiB;
        if (name == "VmHWM:") m.peak = kib * kKiB;
    }
    return m;
}

// The process id of the running host program (not of a shell around it).
pid_t host_pid(test::HostOnXvfb& host) {
    const pid_t pid = host.process().pid();
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    EXPECT_EQ(name.rfind("qev-connect-h", 0), 0u) << name;
    return pid;
}

// Starts the peak of resident memory afresh at the present size.
bool reset_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// Open descriptors of a process; -1 when they cannot be listed.
int descriptors_of(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Polls check until it holds or timeout_ms pass; true when it held.
template <typename Check>
bool eventually(Check check, int timeout_ms = kProgramWaitMs) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        if (check()) return true;
        if (now_us() >= deadline) return false;
        ::poll(nullptr, 0, 5);
    }
}

// A blocking TCP connection from source (an address of 127.0.0.0/8) to the
// host's port on 127.0.0.1.
Socket connect_from(const std::string& source, int port) {
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(s);
        return kInvalidSocket;
    }
    return s;
}

// A TLS connection to the host that reads only when asked to. As a stranger
// it proves nothing and reads nothing.
class Peer {
public:
    Peer(const std::string& source, int port) : source_(source) {
        socket_ = connect_from(source, port);
        if (socket_ == kInvalidSocket) {
            error_ = "cannot connect from " + source;
            return;
        }
        set_nonblocking(socket_, true);
        stream_ = tls::peer_handshake(socket_, 0, test::shared_test_identity(), kProgramWaitMs, error_, std::string());
    }
    ~Peer() {
        stream_.reset();
        close_socket(socket_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& source() const { return source_; }

    // Writes all of data; false as soon as the host has ended the
    // connection, or when it neither takes the data nor ends the connection
    // within the deadline (timed_out() tells).
    bool write_all(const uint8_t* data, size_t length, int64_t deadline_us) {
        while (length > 0) {
            const int n = stream_->write(data, length);
            if (n < 0) return false;
            if (n > 0) {
                data += n;
                length -= static_cast<size_t>(n);
                continue;
            }
            const int left_ms = static_cast<int>((deadline_us - now_us()) / 1000);
            if (left_ms <= 0) {
                timed_out_ = true;
                return false;
            }
            if (poll_socket(socket_, stream_->blocked_write_wants_read, !stream_->blocked_write_wants_read,
                            std::min(left_ms, 1000)) < 0)
                return false;
        }
        return true;
    }
    bool timed_out() const { return timed_out_; }

    bool send(MessageType type, const std::vector<uint8_t>& payload) {
        const FrameHeader header = make_frame_header(type, 0, static_cast<uint32_t>(payload.size()));
        std::vector<uint8_t> bytes(header.bytes(), header.bytes() + sizeof header);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return write_all(bytes.data(), bytes.size(), now_us() + int64_t{kProgramWaitMs} * 1000);
    }

    // The next message from the host; false when none comes within timeout_ms.
    bool receive(Message& out, int timeout_ms = kProgramWaitMs) {
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        for (;;) {
            if (received_.size() >= sizeof(FrameHeader)) {
                FrameHeader header;
                std::memcpy(&header, received_.data(), sizeof header);
                FrameInfo info;
                std::string error;
                if (!parse_frame_header(header, info, error)) return false;
                if (received_.size() >= sizeof header + info.length) {
                    out.type = info.type;
                    out.flags = info.flags;
                    out.payload.assign(received_.begin() + sizeof header,
                                       received_.begin() + static_cast<std::ptrdiff_t>(sizeof header + info.length));
                    received_.erase(received_.begin(),
                                    received_.begin() + static_cast<std::ptrdiff_t>(sizeof header + info.length));
                    return true;
                }
            }
            uint8_t buffer[65536];
            const int n = stream_->read(buffer, sizeof buffer);
            if (n < 0) return false;
            if (n > 0) {
                received_.insert(received_.end(), buffer, buffer + n);
                continue;
            }
            const int left_ms = static_cast<int>((deadline - now_us()) / 1000);
            if (left_ms <= 0 || poll_socket(socket_, true, false, left_ms) < 0) return false;
        }
    }

    // The viewer's side of the password proof; true once the host admitted it.
    bool admit(const std::string& password, std::string& failure) {
        Message m;
        if (!receive(m) || m.type != static_cast<uint8_t>(MessageType::HostHello)) {
            failure = "no HostHello";
            return false;
        }
        PayloadReader hello(m.payload);
        hello.get_u16();
        hello.get_string();
        const std::string host_one = hello.get_string();
        Pake pake(true, password, stream_->peer_fingerprint, test::shared_test_identity()->fingerprint);
        std::string one, two;
        if (!hello.ok || !pake.write_round_one(one) || !pake.read_round_one(host_one) || !pake.write_round_two(two)) {
            failure = "key exchange";
            return false;
        }
        send(MessageType::Auth, PayloadWriter().put_string(one).put_string(two).put_string("limits test").bytes);
        if (!receive(m) || m.type != static_cast<uint8_t>(MessageType::AuthChallenge)) {
            failure = "no AuthChallenge";
            return false;
        }
        PayloadReader challenge(m.payload);
        const std::string host_two = challenge.get_string();
        if (!challenge.ok || !pake.read_round_two(host_two) || !pake.derive()) {
            failure = "key exchange";
            return false;
        }
        const auto tag = pake.confirm_tag(true);
        send(MessageType::AuthConfirm, std::vector<uint8_t>(tag.begin(), tag.end()));
        if (!receive(m) || m.type != static_cast<uint8_t>(MessageType::AuthResult) || m.payload.empty() ||
            m.payload[0] != 1) {
            failure = std::string("not admitted: ") + message_type_name(m.type);
            return false;
        }
        return true;
    }

    // True when the host has closed its end (what it sent before is skipped
    // unread at the socket level).
    bool closed_by_host() const {
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }

private:
    std::string source_;
    Socket socket_ = kInvalidSocket;
    std::unique_ptr<tls::Stream> stream_;
    std::string error_;
    bool timed_out_ = false;
    std::vector<uint8_t> received_;  // read and not yet cut into messages
};

// The addresses the strangers come from, each at its cap of unproved
// connections, together at the host's cap.
std::vector<std::string> stranger_sources() {
    std::vector<std::string> sources;
    for (int a = 0; a < kUnprovedCap / kUnprovedPerAddress; ++a) sources.push_back("127.0.0." + std::to_string(a + 2));
    return sources;
}

// ---------------------------------------------------------------------------
// Memory before admission

// What one stranger sends: frames of one size until the host stops it, and
// each frame announcing that size, or one frame announcing more than it sends.
struct Flood {
    const char* name;
    uint32_t announced;  // payload length in each frame header
    int64_t total;       // bytes of payload to send in all
};

// The bytes of a flood: headers and payload of every frame, cut to the total
// (so an announced length above the total leaves one frame unfinished).
std::vector<uint8_t> flood_bytes(const Flood& f) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(f.total) + 64 * kKiB);
    int64_t payload = 0;
    uint8_t fill = 1;
    while (payload < f.total) {
        const FrameHeader header = make_frame_header(MessageType::Auth, 0, f.announced);
        bytes.insert(bytes.end(), header.bytes(), header.bytes() + sizeof header);
        const int64_t body = std::min<int64_t>(f.announced, f.total - payload);
        bytes.insert(bytes.end(), static_cast<size_t>(body), fill++);
        payload += body;
    }
    return bytes;
}

// Enough traffic that a host keeping it all would grow by several times the
// bound below.
constexpr int64_t kFloodPerConnection = 16 * kMiB;

const Flood kFloods[] = {
    {"OneFrameOverTheLimit", kMaxPayload, kMaxPayload - 1},
    {"FramesAtTheLimit", static_cast<uint32_t>(kFrameLimit), kFloodPerConnection},
    {"FramesJustOverTheLimit", static_cast<uint32_t>(kFrameLimit + 1), kFloodPerConnection},
    {"ManySmallFrames", 200, kFloodPerConnection},
};

// The whole cap of strangers floods the host at once, each with frames of
// one kind, and none proves the password or reads: the host grows by little
// more than the limits of so many connections, where keeping the traffic
// would take some 256 MiB.
TEST(HostLimits, MemoryBeforeTheProofStaysBoundedAsAWhole) {
    test::HostOnXvfb host;
    ASSERT_TRUE(host.ok()) << host.log;
    const pid_t pid = host_pid(host);

    // Every stranger at its place first, so that all of them press at once.
    std::vector<std::unique_ptr<Peer>> strangers;
    for (const std::string& source : stranger_sources()) {
        for (int i = 0; i < kUnprovedPerAddress; ++i) {
            strangers.push_back(std::make_unique<Peer>(source, host.port()));
            ASSERT_TRUE(strangers.back()->ok()) << source << ": " << strangers.back()->error();
        }
    }
    std::vector<std::vector<uint8_t>> traffic;
    for (const Flood& f : kFloods) traffic.push_back(flood_bytes(f));

    const Memory before = memory_of(pid);
    ASSERT_GT(before.rss, 0);
    ASSERT_TRUE(reset_peak(pid));
    const int64_t deadline = now_us() + int64_t{kProgramWaitMs} * 2000;
    std::vector<std::thread> senders;
    std::vector<char> stuck(strangers.size(), 0);
    for (size_t i = 0; i < strangers.size(); ++i) {
        senders.emplace_back([&, i] {
            const std::vector<uint8_t>& bytes = traffic[i % traffic.size()];
            strangers[i]->write_all(bytes.data(), bytes.size(), deadline);
            stuck[i] = strangers[i]->timed_out();
        });
    }
    for (std::thread& t : senders) t.join();
    const Memory after = memory_of(pid);
    for (size_t i = 0; i < strangers.size(); ++i)
        EXPECT_FALSE(stuck[i]) << kFloods[i % std::size(kFloods)].name << ": the host neither read nor closed";

    // Each unproved connection: its unread messages up to the inbox limit
    // plus one read beyond it, a frame in the making, and its TLS records
    // and threads; then the process's own slack.
    const int64_t per_connection = kInboxLimit + 2 * kFrameLimit + 256 * kKiB;
    const int64_t bound = kUnprovedCap * per_connection + 8 * kMiB;
    const int64_t offered = kUnprovedCap * kFloodPerConnection;
    ASSERT_GE(offered, 4 * bound) << "the traffic is too small to tell";
    // The peak covers what is resident now as well.
    if (kMemoryIsMeasured) {
        EXPECT_LT(after.peak - before.rss, bound) << "peak " << after.peak / kKiB << " KiB, now " << after.rss / kKiB
                                                  << " KiB, before " << before.rss / kKiB << " KiB";
    }
}

// ---------------------------------------------------------------------------
// Descriptors and the owner

// Strangers from every source: kUnprovedPerAddress + extra each, address by
// address, each one's oldest first.
std::vector<std::unique_ptr<Peer>> open_strangers(int port, int extra) {
    std::vector<std::unique_ptr<Peer>> strangers;
    for (const std::string& source : stranger_sources()) {
        for (int i = 0; i < kUnprovedPerAddress + extra; ++i) {
            strangers.push_back(std::make_unique<Peer>(source, port));
            EXPECT_TRUE(strangers.back()->ok()) << source << ": " << strangers.back()->error();
        }
    }
    return strangers;
}

// Waves of strangers, each more than the cap, come and go: the host holds
// no more than the cap allows and keeps nothing once they have gone.
TEST(HostLimits, DescriptorsStayBoundedAndComeBackAfterStrangers) {
    test::HostOnXvfb host;
    ASSERT_TRUE(host.ok()) << host.log;
    const pid_t pid = host_pid(host);
    const int base = descriptors_of(pid);
    ASSERT_GT(base, 0);
    // An unproved connection holds its socket and the wake-up pair of its
    // connection; a few more may be in passing (one just accepted, one
    // dropped and on its way out).
    const int bound = base + kUnprovedCap * 3 + 3;
    constexpr int kExtra = 2;  // per address, beyond its cap
    const int per_source = kUnprovedPerAddress + kExtra;
    for (int wave = 0; wave < 3; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        auto strangers = open_strangers(host.port(), kExtra);
        const auto dropped = [&](size_t i) { return static_cast<int>(i % per_source) < kExtra; };
        // The oldest of each address made room for the newer ones.
        EXPECT_TRUE(eventually([&] {
            for (size_t i = 0; i < strangers.size(); ++i)
                if (dropped(i) && !strangers[i]->closed_by_host()) return false;
            return true;
        }));
        int held = 0;
        EXPECT_TRUE(eventually([&] { return (held = descriptors_of(pid)) <= bound; }))
            << held << " descriptors, base " << base;
        for (size_t i = 0; i < strangers.size(); ++i) {
            if (dropped(i)) continue;
            EXPECT_FALSE(strangers[i]->closed_by_host()) << strangers[i]->source() << " #" << i;
        }
        strangers.clear();
        EXPECT_TRUE(eventually([&] { return (held = descriptors_of(pid)) <= base; }))
            << held << " descriptors, base " << base;
    }
}

// While strangers hold the whole cap the owner still gets in: the oldest
// stranger makes room.
TEST(HostLimits, OwnerGetsInWhileStrangersHoldTheCap) {
    test::HostOnXvfb host;
    ASSERT_TRUE(host.ok()) << host.log;
    auto strangers = open_strangers(host.port(), 0);
    ASSERT_EQ(strangers.size(), static_cast<size_t>(kUnprovedCap));
    const test::ProbeRun run = test::run_probe(host, {"--seconds", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(test::matching_lines(run.output, "connected to * in # ms, screen 1280x720").size(), 1u) << run.output;
    EXPECT_TRUE(eventually([&] { return strangers.front()->closed_by_host(); }));
    std::string line;
    ASSERT_TRUE(test::read_until(host.process(), "too many connections waiting", host.log, kProgramWaitMs, &line))
        << host.log;
    EXPECT_TRUE(test::matches(line, "[host] 127.0.0.1:#: too many connections waiting; dropped one from " +
                                        strangers.front()->source() + "\n"))
        << line;
}

// ---------------------------------------------------------------------------
// An admitted viewer that stops reading

// The viewer asks for as many downloads of a huge file as it may, then reads
// nothing and says nothing until the host ends the session for its silence:
// meanwhile the host keeps no more for it than its send limits allow.
TEST(HostLimits, ViewerThatStopsReadingDoesNotGrowTheHost) {
    test::TempDir files;
    const std::string huge = files.file("huge.bin");
    {
        // Sparse: as big as any download, without the disk space.
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4 * 1024 * kMiB), 0);
        ::close(fd);
    }
    test::HostOnXvfb host;
    ASSERT_TRUE(host.ok()) << host.log;
    const pid_t pid = host_pid(host);
    Peer viewer("127.0.0.1", host.port());
    ASSERT_TRUE(viewer.ok()) << viewer.error();
    std::string failure;
    ASSERT_TRUE(viewer.admit(host.password(), failure)) << failure;
    // The stream runs (its encoder is open) before the measure starts.
    Message m;
    while (m.type != static_cast<uint8_t>(MessageType::Video)) ASSERT_TRUE(viewer.receive(m));

    const Memory before = memory_of(pid);
    ASSERT_TRUE(reset_peak(pid));
    for (uint32_t id = 1; id <= FileService::kMaxDownloads; ++id)
        ASSERT_TRUE(viewer.send(MessageType::FileGet, PayloadWriter().put_u32(id).put_string(huge).bytes));
    std::string line;
    ASSERT_TRUE(test::read_until(host.process(), " disconnected: ", host.log, kProgramWaitMs, &line)) << host.log;
    const Memory after = memory_of(pid);

    // What the downloads may have queued, the video frames sent before the
    // viewer's acknowledgements stopped, and the process's own slack.
    const int64_t bound = FileService::kQueueLimit + int64_t{FileService::kPieceBytes} + 16 * kMiB;
    const int64_t offered = FileService::kMaxDownloads * 4 * 1024 * kMiB;
    ASSERT_GE(offered, 4 * bound);
    if (kMemoryIsMeasured) {
        EXPECT_LT(after.peak - before.rss, bound) << "peak " << after.peak / kKiB << " KiB, now " << after.rss / kKiB
                                                  << " KiB, before " << before.rss / kKiB << " KiB; " << line;
    }
}

}  // namespace
}  // namespace remote
