// Building the link engine: the peer's fingerprint, its candidate lines, and the client role's
// local sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "link/engine.h"
#include "link/udp_io.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;

PreparedLink prepared(LinkRole role) {
    LinkConfig config = default_link_config(role.ip);
    config.stun_server.reset();
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    config.role = role;
    return prepare_endpoint(config).value();
}

// Collects log lines up to the end of the engine, which is added as a last line beginning with
// "Ended ", so callers can check `back()`. If the engine says nothing for five seconds the list
// simply stops, without that line.
std::vector<std::string> lines_until_end(LinkHandle& handle) {
    std::vector<std::string> lines;
    for (;;) {
        LinkEvent e;
        // The deadline is renewed for each event, so it limits the silence between events and not
        // the whole run.
        if (handle.events->receive(e, Clock::now() + std::chrono::seconds(5)) !=
            LinkEvents::Wait::Event)
            break;
        if (auto* l = std::get_if<LinkEvent::Log>(&e.value)) lines.push_back(l->line);
        if (auto* end = std::get_if<LinkEvent::Ended>(&e.value)) {
            lines.push_back("Ended " + link_error_text(end->error));
            break;
        }
    }
    return lines;
}

TEST(LinkEngine, RefusesABadFingerprintBeforeTouchingAnything) {
    const std::string good(64, 'a');
    // The accepted form is 64 lowercase hex digits. The cases are capitals, one digit short, one
    // too many, a last character outside the hex digits, and nothing at all.
    for (const std::string& fp : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                  good.substr(0, 63) + "g", std::string()}) {
        auto r = start_engine(prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)}),
                              Offer{"u", "p", {}, fp});
        // The refusal is the return value of `start_engine`, so there is no handle and no event to
        // read.
        ASSERT_FALSE(r) << fp;
        EXPECT_EQ(r.error(), "karşı tarafın parmak izi geçersiz") << fp;
    }
}

TEST(LinkEngine, LogsUnusableCandidatesAndCountsEveryLine) {
    // One line for each outcome: a TCP candidate that cannot be parsed, a relay candidate that is
    // parsed but ignored, and a host candidate that is used.
    const std::vector<std::string> lines = {
        "candidate:1 1 tcp 2130706431 127.0.0.2 4000 typ host tcptype passive",
        "candidate:2 1 udp 16777215 127.0.0.3 3478 typ relay raddr 0.0.0.0 rport 0",
        "candidate:3 1 udp 2130706431 127.0.0.4 4000 typ host",
    };
    auto handle = start_engine(
        prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)}),
        Offer{"abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab", lines, std::string(64, 'b')});
    ASSERT_TRUE(handle) << handle.error();
    // Every line below is sent while the engine is made, before start_engine returns.
    stop_link_handle(*handle);
    const auto got = lines_until_end(*handle);
    // Four start-up lines and the closing one; the indexes below rely on their order.
    ASSERT_GE(got.size(), 5u);
    EXPECT_TRUE(got[0].find("STUN yanıtı yok") != std::string::npos) << got[0];
    EXPECT_TRUE(got[1].starts_with("aday ayrıştırılamadı (" + lines[0] + "): ")) << got[1];
    EXPECT_EQ(got[2], "relay adayı yok sayıldı: " + lines[1]);
    EXPECT_TRUE(got[3].starts_with("soket tamponu: gönderme ")) << got[3];
    // Counts the lines offered and not the usable candidates: 3, although two of them were set
    // aside.
    EXPECT_TRUE(got[3].ends_with("; karşı tarafın 3 adayı")) << got[3];
    // A server opens no local listening sockets, so it must not announce any.
    for (const auto& l : got) EXPECT_EQ(l.find("dinleniyor"), std::string::npos) << l;  // server
    EXPECT_EQ(got.back(), "Ended kapatıldı");
}

TEST(LinkEngine, ClientRoleFailsOnAForwardedPortInUse) {
    std::random_device rd;
    const auto ip = IpAddress::v4(127, 120, static_cast<std::uint8_t>(1 + rd() % 250),
                                  static_cast<std::uint8_t>(1 + rd() % 250));
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    const socklen_t len = SocketAddress{ip, 48010}.to_sockaddr(ss);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // With a listener already on the address, the engine's own bind on the same port must fail.
    ASSERT_EQ(::listen(taken, 1), 0);
    auto r = start_engine(prepared({LinkRole::Kind::Client, ip}),
                          Offer{"u", "p", {}, std::string(64, 'c')});
    ::close(taken);
    ASSERT_FALSE(r);
    // The text names the address and port as well as the system's reason.
    EXPECT_EQ(r.error(), ip.to_string() + ":48010: Address already in use");
}

// Draws from 127.121.x.y, apart from the 127.120.x.y of the test above, so its deliberately taken
// port cannot be drawn here.
IpAddress random_loopback() {
    std::random_device rd;
    return IpAddress::v4(127, 121, static_cast<std::uint8_t>(1 + rd() % 250),
                         static_cast<std::uint8_t>(1 + rd() % 250));
}

// Log lines of `handle` until `done` holds for one of them or `span` has passed.
template <typename Done>
std::vector<std::string> lines_until(LinkHandle& handle, std::chrono::milliseconds span,
                                     Done done) {
    std::vector<std::string> lines;
    // One deadline for the whole call, unlike `lines_until_end`, so a steady stream of status
    // lines cannot keep it going forever.
    const auto until = Clock::now() + span;
    LinkEvent e;
    while (handle.events->receive(e, until) == LinkEvents::Wait::Event) {
        if (auto* l = std::get_if<LinkEvent::Log>(&e.value)) {
            lines.push_back(l->line);
            // The line that matched is kept as the last one. After a timeout the last line is
            // merely the latest, which is why callers check its text again.
            if (done(l->line)) break;
        }
        // Events other than log lines are read and dropped, and the end of the engine ends the
        // wait early.
        if (std::holds_alternative<LinkEvent::Ended>(e.value)) break;
    }
    return lines;
}

// How long the thread named `name` asked to wait in the epoll wait it sits in now; none while
// it is in no such wait.
std::optional<std::chrono::milliseconds> epoll_wait_asked(const std::string& name) {
    // Goes through the threads of this process, which Linux lists as one directory each.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // The first thread with that name settles the answer, so the result is clear only while a
        // single engine runs in the process.
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream call(task.path() / "syscall");
        long number = 0;
        std::string args[4];
        // The kernel writes the call's number and then its arguments in hex. For a thread that is
        // not blocked it writes a word instead, the number cannot be read, and the answer is none.
        if (!(call >> number >> args[0] >> args[1] >> args[2] >> args[3])) return std::nullopt;
        const auto timeout = std::stoull(args[3], nullptr, 16);
        // These two calls take the wait as an int of milliseconds in the fourth argument. The cast
        // keeps the low 32 bits, so 0xffffffff becomes -1, which means waiting without limit.
        if (number == SYS_epoll_wait || number == SYS_epoll_pwait) {
            const int ms = static_cast<int>(timeout);
            return ms < 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
        }
        if (number != SYS_epoll_pwait2) return std::nullopt;
        // For epoll_pwait2 the argument is a pointer to a timespec, and a null one means waiting
        // without limit.
        if (timeout == 0) return std::chrono::milliseconds::max();
        timespec asked{};
        iovec here{&asked, sizeof asked};
        iovec there{reinterpret_cast<void*>(timeout), sizeof asked};
        // The thread may have left its wait since the line was read, so the pointer may be stale.
        // Reading it through the kernel gives an error in that case, where following it directly
        // could crash the test.
        if (::process_vm_readv(::getpid(), &here, 1, &there, 1, 0) != sizeof asked)
            return std::nullopt;
        // Nanoseconds are cut down to whole milliseconds: 1 s and 1,500,000 ns give 1001 ms.
        return std::chrono::seconds(asked.tv_sec) +
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::nanoseconds(asked.tv_nsec));
    }
    return std::nullopt;
}

// Nothing to do and no timer due: the loop waits without turning, and a stop still ends it.
TEST(LinkEngine, AnIdleEngineSleepsUntilItIsStopped) {
    auto idle = prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)});
    // Both the connect timeout and the status period are pushed an hour away, so no timer of
    // theirs is due while the test watches.
    idle.config.connect_timeout = std::chrono::hours(1);
    EngineOptions options;
    options.status_period = std::chrono::hours(1);
    // The counter is shared, so the test can still read it after the options have been handed to
    // the engine.
    options.turns = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto handle = start_engine(std::move(idle), Offer{"u", "p", {}, std::string(64, 'b')}, options);
    ASSERT_TRUE(handle) << handle.error();
    // Waits for a line from the start-up, so that the start-up itself is not mistaken for
    // activity.
    const auto lines = lines_until(*handle, std::chrono::seconds(5), [](const std::string& l) {
        return l.starts_with("soket tamponu");
    });
    ASSERT_FALSE(lines.empty());
    // Once it sits in its wait, that wait lasts until the next thing due, an hour away.
    std::optional<std::chrono::milliseconds> asked;
    // The loop may be busy at any single look, so the look is repeated until the thread is found
    // in its wait.
    for (const auto give_up = Clock::now() + std::chrono::seconds(30);
         !(asked = epoll_wait_asked("pelsar-link")) && Clock::now() < give_up;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(asked);
    // A minute is allowed for the time already gone since the hour was set.
    EXPECT_GE(*asked, std::chrono::minutes(59));
    const auto settled = options.turns->load();
    // A span to watch, not a wait: a slower machine only gives the loop fewer chances to turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One turn of slack, for a loop that was just passing when the count was read.
    EXPECT_LE(options.turns->load(), settled + 1);
    stop_link_handle(*handle);
    // The wait would last an hour, so an end within seconds shows that the stop woke it.
    EXPECT_EQ(lines_until_end(*handle).back(), "Ended kapatıldı");
}

// Both ends of a link in this process, with a UDP echo on port 47998 beside the machine's end.
struct EchoLink {
    // `target` is where the machine's services are reached and `listen` is where the desktop opens
    // its local ports. They differ because both ends use the same port numbers in one process.
    // `target` has to stay declared above `echo`, which is built from it.
    IpAddress target = random_loopback();
    IpAddress listen = random_loopback();
    UdpSocket echo = testing::udp_socket({target, 47998});
    // Written by the destructor and read by the echo thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread echoer;
    LinkHandle machine, desktop;
    Offer desktop_offer;
    bool connected = false;

    explicit EchoLink(EngineOptions desktop_options, EngineOptions machine_options = {}) {
        // The limit on each receive brings the thread back to look at `done`; without it the
        // destructor's join could wait for a datagram that never comes.
        echoer = std::thread([this] {
            while (!done)
                if (auto got = testing::receive_datagram(echo.get(), 50))
                    testing::send_datagram(echo.get(), got->first, got->second);
        });
        auto m = prepared({LinkRole::Kind::Server, target});
        auto d = prepared({LinkRole::Kind::Client, listen});
        // Both offers are taken while the endpoints are still whole, since starting an engine
        // moves its endpoint away. The desktop needs the machine's offer after the machine has
        // already started.
        const Offer machine_offer = m.offer();
        desktop_offer = d.offer();
        machine = start_engine(std::move(m), d.offer(), std::move(machine_options)).value();
        desktop = start_engine(std::move(d), machine_offer, std::move(desktop_options)).value();
        LinkEvent e;
        // The events read here are consumed, so tests see only what the desktop logs after the
        // connection. If it does not come about, `connected` stays false, and the tests check that
        // first.
        while (!connected && desktop.events->receive(e, Clock::now() + std::chrono::seconds(10)) ==
                                 LinkEvents::Wait::Event)
            connected = std::holds_alternative<LinkEvent::Connected>(e.value);
    }
    ~EchoLink() {
        // The echo thread uses members of this object and a joinable thread must not be destroyed,
        // so it is stopped and joined before anything else goes.
        done = true;
        echoer.join();
        stop_link_handle(desktop);
        stop_link_handle(machine);
    }
};

TEST(LinkEngine, StatusLinesBeforeAndWithAConnectionCountDatagramsTooLarge) {
    EngineOptions often;
    often.status_period = std::chrono::milliseconds(100);

    // Before any connection: the ICE state alone.
    {
        // A bound socket that never answers. The engine gets neither a reply nor a
        // port-unreachable error from it, so ICE stays in its checking state.
        const auto nobody = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ::getsockname(nobody.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        // Port 0 let the kernel choose, so the real port is read back for the candidate line.
        const auto at = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        auto handle = start_engine(prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)}),
                                   Offer{"abcdabcdabcdabcd",
                                         "abcdabcdabcdabcdabcdab",
                                         {fmt::format("candidate:1 1 udp 2130706431 {} {} typ host",
                                                      at.ip.to_string(), at.port)},
                                         std::string(64, 'b')},
                                   often);
        ASSERT_TRUE(handle) << handle.error();
        const auto lines = lines_until(*handle, std::chrono::seconds(2),
                                       [](const std::string& l) { return l.starts_with("bek"); });
        stop_link_handle(*handle);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "bekleniyor; ICE Checking");
    }

    // Only the desktop gets the short status period, as its lines are the ones read below.
    EchoLink link(often);
    ASSERT_TRUE(link.connected);
    const IpAddress listen = link.listen;
    LinkHandle& d = link.desktop;

    // The largest datagram the link takes carries 1352 bytes of payload (1400 bytes of QUIC
    // packet less its header, tag, frame header and our 4 bytes); one byte more is dropped.
    const auto app = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    const std::vector<std::uint8_t> largest(1352, 'L'), too_large(1353, 'T');
    // The round trip is app, desktop's local port, link, echo, and back the same way, so one
    // answer proves both directions.
    testing::send_datagram(app.get(), largest, {listen, 47998});
    const auto back = testing::receive_datagram(app.get(), 3000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, largest);
    testing::send_datagram(app.get(), too_large, {listen, 47998});
    // A dropped datagram is reported to nobody, so the test has to wait for silence and then find
    // the drop in the counters.
    EXPECT_FALSE(testing::receive_datagram(app.get(), 300));

    // Status lines go on without traffic, and count what was sent, received and dropped.
    int with_connection = 0;
    // Asks for three status lines in a row while no traffic flows, which shows they come from the
    // timer and not from datagrams.
    const auto lines = lines_until(d, std::chrono::seconds(3), [&](const std::string& l) {
        if (l.starts_with("rtt ")) ++with_connection;
        return with_connection >= 3;
    });
    EXPECT_EQ(with_connection, 3);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    // The oversized datagram appears under "büyük" and not among those sent. 1352 bytes are a
    // little over 1 KB and are shown as 1.
    EXPECT_NE(last.find(" mtu 1400 kayıp ? | dgram tx 1 (1 KB) rx 1 (1 KB) büyük 1 hata 0 dolu 0 "
                        "| stream 0 | yol Some(127.0.0.1:"),
              std::string::npos)
        << last;
}

TEST(LinkEngine, DatagramPayloadLimitLeavesRoomForTheFramesOwnBytes) {
    // A frame spends one byte on its type and then a QUIC length of 1 byte up to 63, 2 up to
    // 16383, and 4 above that. So 65 holds 63; 66 still holds 63, because 64 bytes would need 1 +
    // 2 + 64 = 67. Likewise 16388 stays at 16383, and 16389 is the first to hold 16384. A frame
    // too small for any payload gives 0.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0},       {2, 0},         {65, 63},       {66, 63},       {67, 64},
        {1220, 1217}, {16386, 16383}, {16388, 16383}, {16389, 16384}, {65535, 65530},
    };
    for (const auto& [frame, payload] : cases)
        EXPECT_EQ(datagram_payload_limit(frame), payload) << frame;
}

// A machine that announces DATAGRAM frames of 1220 bytes at most: a frame spends 1 byte on its
// type and 2 on its length, so 1217 bytes of link datagram (1213 of payload) is the largest.
TEST(LinkEngine, TheLargestDatagramFitsThePeersAnnouncedFrame) {
    EngineOptions often, small;
    often.status_period = std::chrono::milliseconds(100);
    // Set on the machine alone: the limit is what it announces, and it is the desktop that has to
    // keep to it when sending.
    small.datagram_frame_limit = 1220;
    EchoLink link(often, small);
    ASSERT_TRUE(link.connected);
    const auto app = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    const std::vector<std::uint8_t> largest(1213, 'L');
    testing::send_datagram(app.get(), largest, {link.listen, 47998});
    const auto back = testing::receive_datagram(app.get(), 3000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, largest);
    // 1214 is one byte too many. With the link's 4 bytes, 1216 makes exactly 1220, which would
    // pass if the frame's own bytes were forgotten; 1217 would pass if the link's 4 bytes were.
    for (const std::size_t size : {1214, 1216, 1217}) {
        testing::send_datagram(app.get(), std::vector<std::uint8_t>(size, 'T'),
                               {link.listen, 47998});
        EXPECT_FALSE(testing::receive_datagram(app.get(), 300)) << size;
    }
    const auto lines = lines_until(link.desktop, std::chrono::seconds(3), [](const std::string& l) {
        // Waits until all three drops are counted, as an earlier status line may show fewer.
        return l.starts_with("rtt ") && l.find(" büyük 3 ") != std::string::npos;
    });
    ASSERT_FALSE(lines.empty());
    // The drops count as too large and not as errors, and the number sent stays at one.
    EXPECT_NE(lines.back().find("dgram tx 1 (1 KB) rx 1 (1 KB) büyük 3 hata 0 "), std::string::npos)
        << lines.back();
}

// Anyone may send anything to the link socket: an empty datagram is dropped like any stray one.
TEST(LinkEngine, AnEmptyDatagramOnTheLinkSocketIsDropped) {
    EchoLink link({});
    ASSERT_TRUE(link.connected);
    const auto stranger = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    // The desktop's first candidate line carries the address of its link socket, which is where a
    // stranger would send.
    const auto desktop = parse_candidate_line(link.desktop_offer.candidates.at(0))->address;
    testing::send_datagram(stranger.get(), {}, desktop);
    const auto app = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    // An ordinary round trip after the empty datagram shows that the engine and its connection are
    // still working.
    testing::send_datagram(app.get(), hello, {link.listen, 47998});
    const auto back = testing::receive_datagram(app.get(), 3000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, hello);
}

TEST(LinkEngine, AFullSocketParksOneBatchThatGoesOutWhenItDrains) {
    EngineOptions options;
    options.status_period = std::chrono::milliseconds(100);
    // A switch shared with the engine: while it is true, the engine acts as if its socket were
    // full.
    options.socket_full = std::make_shared<std::atomic<bool>>(false);
    EchoLink link(options);
    ASSERT_TRUE(link.connected);
    const IpAddress listen = link.listen;
    LinkHandle& d = link.desktop;

    // Five datagrams while the socket is full: nothing crosses, the send is counted once since
    // the connection is not asked for more while a batch waits.
    options.socket_full->store(true);
    const auto app = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    for (std::uint8_t i = 0; i < 5; ++i) {
        // Each payload is filled with its own number, so order and content can be checked when the
        // datagrams come back.
        const std::vector<std::uint8_t> payload(100, i);
        testing::send_datagram(app.get(), payload, {listen, 47998});
    }
    EXPECT_FALSE(testing::receive_datagram(app.get(), 500));
    auto lines = lines_until(d, std::chrono::seconds(2), [](const std::string& l) {
        return l.starts_with("rtt ") && l.find(" dolu 1 ") != std::string::npos;
    });
    ASSERT_FALSE(lines.empty());
    // All five count as sent once the connection has put them into packets, though none has left
    // yet. Their 500 bytes of payload are under 1 KB and show as 0.
    EXPECT_NE(lines.back().find("dgram tx 5 (0 KB) rx 0 (0 KB) büyük 0 hata 0 dolu 1 "),
              std::string::npos)
        << lines.back();

    // Once the socket drains, the parked batch goes out whole and in order.
    options.socket_full->store(false);
    for (std::uint8_t i = 0; i < 5; ++i) {
        // Nothing is sent again by the test, so what arrives can only come from the parked batch.
        const auto back = testing::receive_datagram(app.get(), 5000);
        ASSERT_TRUE(back) << "datagram " << int(i);
        EXPECT_EQ(back->first, std::vector<std::uint8_t>(100, i));
    }
    lines = lines_until(d, std::chrono::seconds(2),
                        [](const std::string& l) { return l.starts_with("rtt "); });
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" dolu 1 "), std::string::npos) << lines.back();
}

// The machine's allowance of streams is renewed as streams close: one connection after another,
// far more than the initial allowance of 256, each crosses the link and gets its answer.
TEST(LinkEngine, ConnectionsOneAfterAnotherOutliveTheInitialStreamAllowance) {
    EchoLink link({});
    ASSERT_TRUE(link.connected);
    // Stands in for the service behind the machine's end, on the port the desktop forwards.
    const int target = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = SocketAddress{link.target, 48010}.to_sockaddr(ss);
    ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::listen(target, 16), 0);
    std::thread answering([target] {  // answers each connection's byte and closes it
        for (;;) {
            const int c = ::accept(target, nullptr, nullptr);
            // `accept` fails once the listening socket is shut down at the end of the test, and
            // that is how this thread finishes.
            if (c < 0) return;
            char b;
            if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    // The address storage is used again, now for the desktop's local port that the connections
    // below go to.
    len = SocketAddress{link.listen, 48010}.to_sockaddr(ss);
    int answered = 0;
    for (int i = 0; i < 300; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        // A receive gives up after five seconds, so a lost answer fails the test instead of
        // blocking it.
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The byte changes from one connection to the next (i = 27 sends 'b'), so an answer from
        // the previous one would not match.
        const char b = static_cast<char>('a' + i % 26);
        char got = 0;
        // The last receive must return 0: the service's close has to cross the link too, so the
        // stream is finishing before the next connection opens one.
        if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            ::send(c, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(c, &got, 1, 0) == 1 && got == b &&
            ::recv(c, &got, 1, 0) == 0)
            ++answered;
        ::close(c);
        // Stops at the first failure; otherwise the remaining connections could each wait out
        // their timeout.
        if (answered != i + 1) break;
    }
    EXPECT_EQ(answered, 300);
    ::shutdown(target, SHUT_RDWR);
    ::close(target);
    // The shutdown above is what wakes a blocked `accept` on Linux, where closing the descriptor
    // alone would not, so the join can return.
    answering.join();
}

// The machine's end run by hand in the test, so that it can open a stream of its own and refuse
// the desktop's with any code.
TEST(LinkEngine, DesktopSideOfTheMachinesStreamsAndRefusals) {
    auto machine = prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)});
    const IpAddress listen = random_loopback();
    auto desktop = prepared({LinkRole::Kind::Client, listen});
    const Offer desktop_offer = desktop.offer();
    // The desktop is a real engine with its own loop; the machine's ICE agent, socket and QUIC
    // connection stay in the test's hands and move only inside `pump`.
    auto d = start_engine(std::move(desktop), machine.offer()).value();
    machine.ice->set_remote_credentials(desktop_offer.ufrag, desktop_offer.pass);
    for (const auto& line : desktop_offer.candidates)
        machine.ice->add_remote_candidate(*parse_candidate_line(line));
    // Pins the desktop's certificate just as an engine would, so the handshake below is the real
    // one.
    const auto tls = link_server_tls_config(machine.certificate, desktop_offer.fingerprint).value();
    // Stays empty until the first datagram arrives that is not STUN.
    std::unique_ptr<QuicConnection> conn;
    // Filled by `pump` and never cleared, so later checks also find events from earlier rounds.
    std::vector<QuicEvent> events;
    std::vector<std::uint8_t> out(65535);
    machine.ice->handle_timeout(Clock::now());
    // Does the work of the machine's loop in this thread: send what is waiting, take one datagram,
    // run the timers that are due, collect events. It stops when `done` holds or after ten
    // seconds, and returns a last look at `done`.
    auto pump = [&](auto done) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < until) {
            while (auto tx = machine.ice->poll_transmit())
                testing::send_datagram(machine.socket.get(), tx->bytes, tx->destination);
            // The ICE events are not needed here and are only taken off the queue.
            while (machine.ice->poll_event()) {
            }
            if (conn)
                while (std::size_t n = conn->next_packet(out, Clock::now()))
                    testing::send_datagram(machine.socket.get(), std::span(out.data(), n),
                                           conn->remote());
            // The short limit keeps the timers and `done` being looked at while nothing arrives.
            if (auto got = testing::receive_datagram(machine.socket.get(), 5)) {
                const auto now = Clock::now();
                // ICE and QUIC share one socket, so each datagram is sorted by its first look
                // before it is given to either.
                if (stun::looks_like_stun(got->first)) {
                    if (auto m = stun::parse(got->first); m && machine.ice->accepts(*m))
                        machine.ice->handle_message(*m, got->second, machine.local_addr, now);
                } else if (!conn) {
                    // Only a successful accept sets `conn`; after a failure the next QUIC datagram
                    // is tried afresh.
                    if (auto c = QuicConnection::accept(*tls, machine.local_addr, got->second,
                                                        got->first, now))
                        conn = std::move(*c);
                } else {
                    conn->receive(got->first, got->second, now);
                }
            }
            if (auto t = machine.ice->poll_timeout(); t && *t <= Clock::now())
                machine.ice->handle_timeout(Clock::now());
            // Before a connection exists there are no QUIC timers or events to see to, so the
            // round ends here.
            if (!conn) continue;
            if (auto t = conn->timeout(); t && *t <= Clock::now())
                conn->handle_timeout(Clock::now());
            while (auto e = conn->poll_event()) events.push_back(std::move(*e));
        }
        return done();
    };
    auto saw = [&](QuicEvent::Kind kind, std::int64_t stream) {
        return std::any_of(events.begin(), events.end(), [&](const QuicEvent& e) {
            return e.kind == kind && e.stream == stream;
        });
    };
    // `conn` may still be null in the first rounds, so it is tested before it is used.
    ASSERT_TRUE(pump([&] { return conn && conn->established(); }));

    // A stream the machine opens is stopped and reset with code 1.
    const auto mine = conn->open_stream().value();
    const std::uint8_t hello[] = {0xBB, 0x8A, 'h', 'i'};
    // The write gives the stream something to send, so that the desktop learns of the stream and
    // can refuse it.
    conn->stream_write(mine, hello);
    ASSERT_TRUE(pump([&] { return saw(QuicEvent::Kind::StreamStopped, mine); }));
    for (const auto& e : events)
        if (e.kind == QuicEvent::Kind::StreamStopped && e.stream == mine) EXPECT_EQ(e.code, 1u);

    // The machine refuses the desktop's stream with code 3: the local connection closes, and
    // nothing reports the port as unreachable.
    const int local = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    const socklen_t len = SocketAddress{listen, 48010}.to_sockaddr(ss);
    // The desktop's own listener completes this connection, so it succeeds before the machine has
    // had any say. The refusal can reach it only later, as a close.
    ASSERT_EQ(::connect(local, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_TRUE(pump([&] {
        return std::any_of(events.begin(), events.end(), [](const QuicEvent& e) {
            return e.kind == QuicEvent::Kind::StreamOpened;
        });
    }));
    std::int64_t theirs = -1;
    // The desktop opened one stream, for the local connection above; its number is needed to
    // refuse it.
    for (const auto& e : events)
        if (e.kind == QuicEvent::Kind::StreamOpened) theirs = e.stream;
    conn->stream_stop_and_reset(theirs, 3);
    char byte;
    ssize_t got = -1;
    ASSERT_TRUE(pump([&] {
        // The receive must not block, because the machine's end runs in this same thread and would
        // stand still meanwhile.
        got = ::recv(local, &byte, 1, MSG_DONTWAIT);
        // An orderly close gives 0 and a reset gives an error; either counts as closed. EAGAIN
        // means the connection is still open.
        return got == 0 || (got < 0 && errno != EAGAIN);
    })) << "the local connection stayed open";
    ::close(local);

    // Nothing has read the desktop's events so far, so the loop below goes through them from the
    // start up to the end.
    stop_link_handle(d);
    std::vector<std::string> lines;
    int unreachable = 0;
    for (LinkEvent e;
         d.events->receive(e, Clock::now() + std::chrono::seconds(5)) == LinkEvents::Wait::Event;) {
        if (auto* l = std::get_if<LinkEvent::Log>(&e.value)) lines.push_back(l->line);
        if (std::holds_alternative<LinkEvent::TargetUnreachable>(e.value)) ++unreachable;
        if (std::holds_alternative<LinkEvent::Ended>(e.value)) break;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("makinenin açtığı stream reddedildi ({})", mine)),
              lines.end());
    // Code 3 must not be taken for a target that could not be reached, so no such event may appear
    // in the whole run.
    EXPECT_EQ(unreachable, 0);
}

}  // namespace
}  // namespace pelsar::link
