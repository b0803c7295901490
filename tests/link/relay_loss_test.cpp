// The link through link-relay with random loss, as a poor line would meet it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "link/engine.h"
#include "link/udp_io.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;

IpAddress random_loopback(std::uint8_t second) {
    std::random_device rd;
    return IpAddress::v4(127, second, static_cast<std::uint8_t>(1 + rd() % 250),
                         static_cast<std::uint8_t>(1 + rd() % 250));
}

// link-relay as a child process, ready once it said so.
struct Relay {
    pid_t pid = -1;
    Relay(const SocketAddress& client_side, const SocketAddress& server_side,
          const SocketAddress& server, double loss, std::uint32_t seed) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const std::string path =
                std::string(PELSAR_BINARY_DIR) + "/tools/link-relay/link-relay";
            const auto a = client_side.to_string(), b = server_side.to_string(),
                       c = server.to_string(), l = fmt::format("{}", loss),
                       s = fmt::format("{}", seed);
            ::execl(path.c_str(), "link-relay", "--client-side", a.c_str(), "--server-side",
                    b.c_str(), "--server", c.c_str(), "--loss", l.c_str(), "--seed", s.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[6] = {};
        std::size_t got = 0;
        while (got < 5) {
            const auto n = ::read(out[0], buf + got, 5 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(out[0]);
        EXPECT_STREQ(buf, "ready");
    }
    ~Relay() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// Both ends of a link with the relay between their sockets: the desktop's candidate for the
// machine is the relay's client side, the machine's for the desktop its server side.
struct RelayedLink {
    IpAddress target = random_loopback(122);
    IpAddress listen = random_loopback(125);
    std::optional<Relay> relay;
    LinkHandle machine, desktop;
    bool connected = false;
    std::string log;  // both ends' lines, shown when the stream fails

    RelayedLink(double loss, std::uint32_t seed) {
        const IpAddress relay_ip = random_loopback(123);
        LinkConfig mc = default_link_config(target);
        mc.stun_server.reset();
        mc.local_ip = random_loopback(124);
        mc.role = LinkRole{LinkRole::Kind::Server, target};
        auto m = prepare_endpoint(mc).value();
        relay.emplace(SocketAddress{relay_ip, 40001}, SocketAddress{relay_ip, 40002}, m.local_addr,
                      loss, seed);
        LinkConfig dc = default_link_config(listen);
        dc.stun_server.reset();
        dc.local_ip = IpAddress::v4(127, 0, 0, 1);
        auto d = prepare_endpoint(dc).value();
        Offer machine_offer = m.offer();
        Offer desktop_offer = d.offer();
        const auto via = [&](std::uint16_t port) {
            return std::vector{fmt::format("candidate:1 1 udp 2130706431 {} {} typ host",
                                           relay_ip.to_string(), port)};
        };
        machine_offer.candidates = via(40001);
        desktop_offer.candidates = via(40002);
        EngineOptions often;
        often.status_period = std::chrono::seconds(1);
        machine = start_engine(std::move(m), desktop_offer, often).value();
        desktop = start_engine(std::move(d), machine_offer, often).value();
        LinkEvent e;
        while (!connected && desktop.events->receive(e, Clock::now() + std::chrono::seconds(20)) ==
                                 LinkEvents::Wait::Event)
            connected = std::holds_alternative<LinkEvent::Connected>(e.value);
    }
    ~RelayedLink() {
        stop_link_handle(desktop);
        stop_link_handle(machine);
    }
    // Whether the desktop's end has ended; both ends' log lines are kept.
    bool desktop_ended() {
        bool ended = false;
        LinkEvent e;
        for (auto* end : {&desktop, &machine})
            while (end->events->receive(e, Clock::now()) == LinkEvents::Wait::Event) {
                if (const auto* l = std::get_if<LinkEvent::Log>(&e.value))
                    log += (end == &desktop ? "masaüstü: " : "makine: ") + l->line + "\n";
                ended |= end == &desktop && std::holds_alternative<LinkEvent::Ended>(e.value);
            }
        return ended;
    }
};

// A stream as the machine sends it: 42 datagrams of 1,100 bytes 60 times a second (about 22
// Mbit/s) from the video port, while the desktop's control channel sends a small datagram every
// 10 ms that the machine answers. With 5 % of the link's packets dropped in each direction (the
// same drop pattern on every run for the same sequence of packets), most of what was sent in
// each second arrives. What arrives is counted against what each side really sent, so a side
// that the machine's load holds back sends less and is not taken for a silent link.
TEST(LinkRelay, AStreamAndItsControlChannelLiveThroughFivePercentLoss) {
    RelayedLink link(5, 1);
    ASSERT_TRUE(link.connected) << link.log;
    const UdpSocket video_source = testing::udp_socket({link.target, 47998});
    const UdpSocket control_echo = testing::udp_socket({link.target, 47999});
    const UdpSocket video_sink = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    const UdpSocket control = testing::udp_socket({IpAddress::v4(127, 0, 0, 1), 0});
    struct Second {
        std::atomic<long> pictures_sent{0};
        long pictures = 0, pings = 0, answers = 0;
    };
    std::vector<Second> seconds(8);
    const auto start = Clock::now();
    const auto second_of = [&](Clock::time_point t) {
        return std::min(static_cast<std::size_t>((t - start) / std::chrono::seconds(1)),
                        seconds.size() - 1);
    };
    std::atomic<bool> done{false};
    std::thread machine_side([&] {
        std::optional<SocketAddress> viewer;
        const std::vector<std::uint8_t> picture(1100, 'v');
        auto next = Clock::now();
        while (!done) {
            pollfd p[2] = {{video_source.get(), POLLIN, 0}, {control_echo.get(), POLLIN, 0}};
            ::poll(p, 2, 1);
            while (auto got = testing::receive_datagram(control_echo.get(), 0))
                testing::send_datagram(control_echo.get(), got->first, got->second);
            while (auto got = testing::receive_datagram(video_source.get(), 0))
                viewer = got->second;
            if (!viewer || Clock::now() < next) continue;
            for (int i = 0; i < 42; ++i)
                testing::send_datagram(video_source.get(), picture, *viewer);
            seconds[second_of(Clock::now())].pictures_sent += 42;
            next += std::chrono::microseconds(16667);
        }
    });
    const std::vector<std::uint8_t> ping(40, 'c');
    auto next_ping = start;
    auto next_opening = start;
    bool video_open = false, ended = false;
    for (;;) {
        const auto now = Clock::now();
        if (now - start >= std::chrono::seconds(seconds.size()) || (ended = link.desktop_ended()))
            break;
        auto& second = seconds[second_of(now)];
        // The first datagram opens the video flow towards the desktop; the line may drop it,
        // so it goes again until pictures come.
        if (!video_open && now >= next_opening) {
            testing::send_datagram(video_sink.get(), std::vector<std::uint8_t>(4, 's'),
                                   {link.listen, 47998});
            next_opening = now + std::chrono::milliseconds(100);
        }
        if (now >= next_ping) {
            testing::send_datagram(control.get(), ping, {link.listen, 47999});
            ++second.pings;
            next_ping += std::chrono::milliseconds(10);
        }
        pollfd p[2] = {{video_sink.get(), POLLIN, 0}, {control.get(), POLLIN, 0}};
        ::poll(p, 2, 1);
        while (testing::receive_datagram(video_sink.get(), 0)) {
            ++second.pictures;
            video_open = true;
        }
        while (testing::receive_datagram(control.get(), 0)) ++second.answers;
    }
    done = true;
    machine_side.join();
    EXPECT_FALSE(ended);
    // The first second holds the start. In every later one about 95 % of the datagrams sent and
    // about 90 % of the answers arrive; at least half of each must, and none may bring nothing
    // while its side sent.
    for (std::size_t i = 1; i < seconds.size(); ++i) {
        const auto& s = seconds[i];
        EXPECT_GE(s.pictures * 2, s.pictures_sent.load())
            << "second " << i << ": " << s.pictures << " of " << s.pictures_sent << " pictures";
        EXPECT_GE(s.answers * 2, s.pings)
            << "second " << i << ": " << s.answers << " answers to " << s.pings << " pings";
        EXPECT_GT(s.pictures_sent.load(), 0) << "second " << i << ": the machine sent nothing";
        EXPECT_GT(s.pings, 0) << "second " << i << ": the desktop sent nothing";
    }
    if (HasFailure()) ADD_FAILURE() << link.log;
}

}  // namespace
}  // namespace pelsar::link
