// Link preparation: the STUN query against a scripted responder and coturn, and the offer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <thread>

#include "link/prepare.h"
#include "link/stun.h"

namespace pelsar::link {
namespace {

using namespace std::chrono_literals;

// Tests how a link endpoint learns its addresses and turns them into candidate and log lines. Most
// cases ask a FakeStun, which answers on its own thread through a callback that the test supplies,
// usually with a reply built by success. The last one starts a real turnserver as a child process
// and waits for it through answers_binding_requests. Bound keeps a socket with the address the
// kernel gave it, since sockets here bind to port 0 and the tests need the real port.
struct Bound {
    UdpSocket socket;
    SocketAddress address;
};

Bound bind_udp(const char* ip) {
    UdpSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_storage ss;
    socklen_t len = SocketAddress{*IpAddress::parse(ip), 0}.to_sockaddr(ss);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    // len held the address length for bind; getsockname needs the buffer's full capacity instead
    // and writes the actual length back.
    len = sizeof ss;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    auto a = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    return Bound{std::move(s), a};
}

void send_to(const UdpSocket& s, const SocketAddress& to, const std::vector<std::uint8_t>& b) {
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    ::sendto(s.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// Answers each request it receives with what `answer` builds (nothing when it returns empty).
class FakeStun {
  public:
    using Answer = std::function<void(FakeStun&, const stun::Message&, const SocketAddress&, int)>;
    // The thread starts in the body, when every member it uses, stop_ included, has been
    // initialised.
    explicit FakeStun(Answer answer) : bound_(bind_udp("127.0.0.1")), answer_(std::move(answer)) {
        // The 50 ms receive timeout brings the loop back to stop_ regularly; without it the
        // destructor could wait forever in join.
        timeval tv{0, 50000};
        ::setsockopt(bound_.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            // Counts parsed requests from 0; timeouts and datagrams that are not STUN do not
            // advance it.
            int n = 0;
            while (!stop_) {
                std::uint8_t buf[1500];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const auto got = ::recvfrom(bound_.socket.get(), buf, sizeof buf, 0,
                                            reinterpret_cast<sockaddr*>(&from), &len);
                if (got <= 0) continue;
                auto m = stun::parse(std::span(buf, static_cast<std::size_t>(got)));
                if (!m) continue;
                // The callback runs on this thread, so while it sleeps later requests queue in the
                // socket and are answered afterwards.
                answer_(*this, *m,
                        *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len),
                        n++);
            }
        });
    }
    ~FakeStun() {
        stop_ = true;
        // Joining here, before the members go, keeps the socket and callback alive for an answer
        // still being sent.
        thread_.join();
    }
    std::string server() const { return bound_.address.to_string(); }
    const UdpSocket& socket() const { return bound_.socket; }

  private:
    Bound bound_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> success(const stun::TransactionId& id, const SocketAddress& mapped,
                                  std::uint16_t attr = stun::kXorMappedAddress) {
    stun::Writer w(stun::kBindingSuccess, id);
    if (attr == stun::kXorMappedAddress) {
        w.add_xor_address(attr, mapped);
    } else {
        // MAPPED-ADDRESS is written by hand: a zero byte, family 1 for IPv4, the port high byte
        // first, then four address bytes. Port 41000 becomes 160, 40, since 160 * 256 + 40 =
        // 41000.
        std::vector<std::uint8_t> v{0, 1, std::uint8_t(mapped.port >> 8),
                                    std::uint8_t(mapped.port)};
        v.insert(v.end(), mapped.ip.bytes.begin(), mapped.ip.bytes.begin() + 4);
        w.add(attr, v);
    }
    return w.finish({}, false);
}

TEST(StunMappedAddress, FollowsTheAnswerRules) {
    const SocketAddress elsewhere{IpAddress::v4(203, 0, 113, 7), 41000};
    struct Case {
        const char* name;
        FakeStun::Answer answer;
        bool answered;
        // The lower bound applies to the whole call and to the reported elapsed time, the upper
        // bound to the call only.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    const Case cases[] = {
        {"answer",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
             send_to(f.socket(), from, success(m.transaction, elsewhere));
         },
         true, 0ms, 400ms},
        {"MAPPED-ADDRESS only",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
             // The plain attribute alone must not count as an answer, so the query runs through
             // its four quiet attempts of 500 ms, about 2 s.
             send_to(f.socket(), from, success(m.transaction, elsewhere, stun::kMappedAddress));
         },
         false, 1900ms, 3000ms},
        {"IPv6 XOR-MAPPED-ADDRESS",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
             send_to(f.socket(), from,
                     success(m.transaction, SocketAddress{*IpAddress::parse("2001:db8::1"), 9}));
         },
         false, 1900ms, 3000ms},
        {"other transaction, then the answer",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
             // The lower bound of 250 ms shows that the foreign reply was not taken; the upper one
             // of 450 ms shows that the wait went on within the first attempt, not after a resend
             // at 500 ms.
             send_to(f.socket(), from, success(stun::random_transaction(), elsewhere));
             std::this_thread::sleep_for(300ms);
             send_to(f.socket(), from, success(m.transaction, elsewhere));
         },
         true, 250ms, 450ms},
        {"other port, then the answer",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
             // The reply is correct in content but leaves from another port, so only its source
             // address can rule it out.
             Bound other = bind_udp("127.0.0.1");
             send_to(other.socket, from, success(m.transaction, elsewhere));
             std::this_thread::sleep_for(300ms);
             send_to(f.socket(), from, success(m.transaction, elsewhere));
         },
         true, 250ms, 450ms},
        {"answer to the second attempt",
         [&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int n) {
             // Request 0 gets silence and request 1, sent after 500 ms, gets the answer. The lower
             // bound also holds for elapsed, which therefore counts from the first request.
             if (n >= 1) send_to(f.socket(), from, success(m.transaction, elsewhere));
         },
         true, 500ms, 900ms},
        {"a stream of foreign datagrams",
         [&](FakeStun& f, const stun::Message&, const SocketAddress& from, int) {
             // Twelve datagrams 200 ms apart never leave 500 ms of quiet, so each attempt runs to
             // its 2 s limit. One request keeps the responder busy for 2.4 s; four queued ones
             // give 9.6 s of traffic, enough to cover all 8 s of the query.
             for (int i = 0; i < 12; ++i) {
                 send_to(f.socket(), from, success(stun::random_transaction(), elsewhere));
                 std::this_thread::sleep_for(200ms);
             }
         },
         false, 7900ms, 8600ms},  // four attempts of 2 s, not forever
    };
    // The responder's pauses are the case itself, an answer that comes late: 300 ms stays 200 ms
    // inside an attempt's 500 ms of quiet, and the upper bounds leave 150 ms to a busy machine.
    for (const auto& c : cases) {
        // A new responder and client for each case restart the request count at 0 and keep late
        // datagrams of one case out of the next.
        FakeStun fake(c.answer);
        Bound client = bind_udp("127.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        const auto got = stun_mapped_address(client.socket, fake.server());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.has_value(), c.answered) << c.name;
        if (got) {
            EXPECT_EQ(got->mapped, elsewhere) << c.name;
            EXPECT_GE(got->elapsed, c.at_least) << c.name;
        }
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LE(took, c.at_most) << c.name;
    }
}

TEST(PrepareEndpoint, MappedAddressThatDiffersAddsAServerReflexiveLine) {
    const SocketAddress mapped{IpAddress::v4(203, 0, 113, 7), 41000};
    FakeStun fake([&](FakeStun& f, const stun::Message& m, const SocketAddress& from, int) {
        send_to(f.socket(), from, success(m.transaction, mapped));
    });
    LinkConfig config = default_link_config(IpAddress::v4(127, 0, 0, 1));
    config.stun_server = fake.server();
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    auto prepared = prepare_endpoint(config);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->candidates.size(), 2u);
    // The host line comes first, so the reflexive one is at index 1; its raddr and rport must name
    // the local socket behind the mapping.
    EXPECT_NE(prepared->candidates[1].find("203.0.113.7 41000 typ srflx raddr 127.0.0.1 rport " +
                                           std::to_string(prepared->local_addr.port)),
              std::string::npos)
        << prepared->candidates[1];
    ASSERT_EQ(prepared->log_lines.size(), 1u);
    // The comparison stops at the bracket because the measured time follows it and changes from
    // run to run.
    EXPECT_TRUE(prepared->log_lines[0].starts_with("yerel " + prepared->local_addr.to_string() +
                                                   ", STUN 203.0.113.7:41000 ("))
        << prepared->log_lines[0];
}

TEST(PrepareEndpoint, WithoutStunGivesOneHostCandidateAndFreshSecrets) {
    LinkConfig config = default_link_config(IpAddress::v4(127, 0, 0, 1));
    config.stun_server.reset();
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    // Two endpoints from the same config show that the credentials and certificate are made anew
    // for each call.
    auto a = prepare_endpoint(config);
    auto b = prepare_endpoint(config);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->candidates.size(), 1u);
    EXPECT_NE(a->candidates[0].find(" typ host"), std::string::npos);
    EXPECT_EQ(a->log_lines[0],
              "yerel " + a->local_addr.to_string() + ", STUN yanıtı yok (yalnız yerel aday)");
    EXPECT_NE(a->ufrag, b->ufrag);
    EXPECT_NE(a->pass, b->pass);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    EXPECT_EQ(a->ufrag.size(), 16u);
    // 22 characters is the shortest password that ICE allows.
    EXPECT_EQ(a->pass.size(), 22u);
    EXPECT_TRUE(a->ice->controlling());
    // Releasing the prepared link closes its socket.
    const int fd = a->socket.get();
    // Assigning an error destroys the link held in the expected; the descriptor number had to be
    // read before this.
    a = tl::unexpected(std::string("released"));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(DiscoverLocalIp, RoutesTowardsTheProbeSetting) {
    ::setenv("PELSAR_LINK_PROBE", "127.0.0.1", 1);
    // Loopback is reached from loopback, so the result does not depend on the machine's network.
    EXPECT_EQ(discover_local_ip().value(), IpAddress::v4(127, 0, 0, 1));
    ::setenv("PELSAR_LINK_PROBE", "not-an-address", 1);
    auto bad = discover_local_ip();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("yerel adres bulunamadı: ")) << bad.error();
    ::unsetenv("PELSAR_LINK_PROBE");
}

// Asks `server` until it answers a bare binding request (30 s at most).
bool answers_binding_requests(const SocketAddress& server) {
    Bound probe = bind_udp("127.0.0.1");
    timeval tv{0, 100000};
    ::setsockopt(probe.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A bare 20-byte STUN header: type 1 for a binding request, length 0, the magic cookie 21 12
    // A4 42, and a transaction id of the bytes 1 to 12.
    const std::vector<std::uint8_t> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                            3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < give_up;) {
        // Sent again on each turn, because a request that arrives before the server has bound its
        // port is lost. The 100 ms timeout paces the turns.
        send_to(probe.socket, server, request);
        std::uint8_t reply[1500];
        // 20 bytes is the size of a STUN header; a timeout returns -1 and leads to another try.
        if (::recv(probe.socket.get(), reply, sizeof reply, 0) >= 20) return true;
    }
    return false;
}

TEST(PrepareEndpoint, AgainstCoturnTheMappedAddressIsTheSocketsOwn) {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn missing";
    Bound probe = bind_udp("127.0.0.1");
    const std::uint16_t port = probe.address.port;
    // Binding was only a way to get a free port number; the socket must close before turnserver
    // can bind that port.
    probe.socket = UdpSocket();
    const pid_t pid = ::fork();
    // The child only silences its output and becomes turnserver. If exec fails it leaves by _exit,
    // so it neither goes on running tests nor runs the parent's exit handlers.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string p = std::to_string(port);
        ::execl("/usr/bin/turnserver", "turnserver", "--stun-only", "--listening-ip=127.0.0.1",
                ("--listening-port=" + p).c_str(), "--no-tls", "--no-dtls", "--no-cli",
                "--log-file=stdout", "--simple-log", "--no-stdout-log", "--no-software-attribute",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool up = answers_binding_requests(SocketAddress{*IpAddress::parse("127.0.0.1"), port});
    // The child is stopped and reaped before the assertion, because a failing ASSERT returns from
    // the test at once. The same order is kept after prepare_endpoint below.
    if (!up) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(up) << "turnserver never answered";
    LinkConfig config = default_link_config(IpAddress::v4(127, 0, 0, 1));
    config.stun_server = "127.0.0.1:" + std::to_string(port);
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    auto prepared = prepare_endpoint(config);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(prepared) << prepared.error();
    // On loopback nothing rewrites the address, so the mapped one equals the local one and no
    // reflexive line is added to the host candidate.
    EXPECT_EQ(prepared->candidates.size(), 1u);
    EXPECT_TRUE(prepared->log_lines[0].starts_with("yerel " + prepared->local_addr.to_string() +
                                                   ", STUN " + prepared->local_addr.to_string() +
                                                   " ("))
        << prepared->log_lines[0];
    EXPECT_TRUE(prepared->log_lines[0].ends_with(" ms)")) << prepared->log_lines[0];
}

}  // namespace
}  // namespace pelsar::link
