// The link on loopback against the direct path: 1100-byte datagrams (throughput and round
// trip), a tunnelled TCP transfer, and the same transfer through link-relay with loss, with
// BBR and with CUBIC. Prints one table; extra arguments are ignored.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/engine.h"

using namespace pelsar::link;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::string random_loopback(int second) {
    std::random_device rd;
    return fmt::format("127.{}.{}.{}", second, 1 + rd() % 250, 1 + rd() % 250);
}

std::atomic<bool> g_stop{false};

void start_echoes(const std::string& ip) {
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 8 * 1024 * 1024;
    ::setsockopt(u, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(u, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto a = v4(ip, 47998);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::thread([u] {
        char buf[65536];
        while (!g_stop) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n =
                ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
                ::sendto(u, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
        }
    }).detach();
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto b = v4(ip, 48010);
    ::bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b);
    ::listen(t, 8);
    std::thread([t] {
        for (;;) {
            const int c = ::accept(t, nullptr, nullptr);
            if (c < 0) return;
            std::thread([c] {  // discards what comes and answers one byte at the end
                char buf[65536];
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                }
                ::send(c, "k", 1, MSG_NOSIGNAL);
                ::close(c);
            })
                .detach();
        }
    }).detach();
}

struct Link {
    LinkHandle server, client;
    std::string listen;
};

std::string host_line(const std::string& ip, std::uint16_t port) {
    return fmt::format("candidate:1 1 udp 2130706431 {} {} typ host", ip, port);
}

Link open_link(const std::string& target, CongestionControl cc) {
    LinkConfig sc = default_link_config(*IpAddress::parse(target));
    sc.stun_server.reset();
    sc.local_ip = IpAddress::v4(127, 0, 0, 1);
    sc.role = LinkRole{LinkRole::Kind::Server, *IpAddress::parse(target)};
    Link link;
    link.listen = random_loopback(67);
    LinkConfig cfg = default_link_config(*IpAddress::parse(link.listen));
    cfg.stun_server.reset();
    cfg.local_ip = IpAddress::v4(127, 0, 0, 1);
    auto server = prepare_endpoint(sc).value();
    auto client = prepare_endpoint(cfg).value();
    Offer server_offer = server.offer();
    Offer client_offer = client.offer();
    EngineOptions so;
    so.congestion = cc;
    EngineOptions co;
    co.congestion = cc;
    link.server = start_engine(std::move(server), client_offer, so).value();
    link.client = start_engine(std::move(client), server_offer, co).value();
    for (;;) {
        LinkEvent e;
        if (link.client.events->receive(e, Clock::now() + std::chrono::seconds(20)) !=
            LinkEvents::Wait::Event) {
            std::fprintf(stderr, "link did not come up\n");
            std::exit(1);
        }
        if (std::holds_alternative<LinkEvent::Connected>(e.value)) break;
        if (auto* end = std::get_if<LinkEvent::Ended>(&e.value)) {
            std::fprintf(stderr, "link ended: %s\n", link_error_text(end->error).c_str());
            std::exit(1);
        }
    }
    return link;
}

void close_link(Link& link) {
    stop_link_handle(link.client);
    stop_link_handle(link.server);
}

struct Echoed {
    double per_second;
    double share;  // of the datagrams sent
};

// Datagrams per second that come back when 1100-byte datagrams are sent for `span`.
Echoed udp_throughput(const std::string& ip, std::chrono::milliseconds span) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto to = v4(ip, 47998);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::atomic<long> got{0};
    std::atomic<bool> done{false};
    std::thread rx([&] {
        char buf[2048];
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!done) {
            if (::recv(fd, buf, sizeof buf, 0) > 0) ++got;
        }
    });
    std::vector<char> payload(1100, 'd');
    const auto start = Clock::now();
    long sent = 0;
    while (Clock::now() - start < span) {
        ::send(fd, payload.data(), payload.size(), 0);
        if (++sent % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    rx.join();
    ::close(fd);
    return {static_cast<double>(got) / std::chrono::duration<double>(span).count(),
            sent > 0 ? static_cast<double>(got) / static_cast<double>(sent) : 0};
}

// Median round trip of one 1100-byte datagram, microseconds.
double udp_round_trip(const std::string& ip, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto to = v4(ip, 47998);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> payload(1100, 'p');
    std::vector<double> us;
    char buf[2048];
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        ::send(fd, payload.data(), payload.size(), 0);
        if (::recv(fd, buf, sizeof buf, 0) <= 0) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    if (us.empty()) return -1;
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    return us[us.size() / 2];
}

// MB/s of one TCP transfer of `bytes` to port 48010.
double tcp_throughput(const std::string& ip, std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto to = v4(ip, 48010);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    std::vector<char> chunk(65536, 't');
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes) {
        const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char k;
    if (::recv(fd, &k, 1, 0) != 1) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return static_cast<double>(bytes) / 1e6 / s;
}

pid_t start_relay(const std::string& client_side, const std::string& server_side,
                  const std::string& server, double loss) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = std::string(PELSAR_BINARY_DIR) + "/tools/link-relay/link-relay";
        const std::string l = fmt::format("{}", loss);
        ::execl(path.c_str(), "link-relay", "--client-side", client_side.c_str(), "--server-side",
                server_side.c_str(), "--server", server.c_str(), "--loss", l.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string target = random_loopback(66);
    start_echoes(target);
    std::printf("| measure | direct | link | ratio / added |\n|---|---|---|---|\n");
    {
        Link link = open_link(target, CongestionControl::Bbr);
        const Echoed direct = udp_throughput(target, std::chrono::seconds(2));
        const Echoed through = udp_throughput(link.listen, std::chrono::seconds(2));
        std::printf("| 1100-byte datagrams echoed per second | %.0f | %.0f | %.2f× |\n",
                    direct.per_second, through.per_second, through.per_second / direct.per_second);
        std::printf("| share of the sent datagrams echoed | %.0f %% | %.0f %% | |\n",
                    100 * direct.share, 100 * through.share);
        const double rt_direct = udp_round_trip(target, 2000);
        const double rt_link = udp_round_trip(link.listen, 2000);
        std::printf("| datagram round trip, median | %.0f µs | %.0f µs | +%.0f µs |\n", rt_direct,
                    rt_link, rt_link - rt_direct);
        const double tcp_direct = tcp_throughput(target, 256u << 20);
        const double tcp_link = tcp_throughput(link.listen, 256u << 20);
        std::printf("| TCP transfer of 256 MiB | %.0f MB/s | %.0f MB/s | %.2f× |\n", tcp_direct,
                    tcp_link, tcp_link / tcp_direct);
        close_link(link);
    }
    for (const double loss : {1.0, 5.0}) {
        for (const auto cc : {CongestionControl::Bbr, CongestionControl::Cubic}) {
            // The relay stands between the two link sockets: the desktop's candidate for the
            // machine is the relay's client side, the machine's for the desktop its server side.
            const std::string relay_ip = random_loopback(68);
            const std::string client_side = relay_ip + ":40001";
            const std::string server_side = relay_ip + ":40002";
            // The machine's socket is only known after preparation, so the relay forwards to a
            // fixed machine port chosen here.
            const std::string machine_ip = random_loopback(69);
            LinkConfig sc = default_link_config(*IpAddress::parse(target));
            sc.stun_server.reset();
            sc.local_ip = *IpAddress::parse(machine_ip);
            sc.role = LinkRole{LinkRole::Kind::Server, *IpAddress::parse(target)};
            auto server = prepare_endpoint(sc).value();
            const pid_t relay =
                start_relay(client_side, server_side, server.local_addr.to_string(), loss);
            LinkConfig cfg = default_link_config(*IpAddress::parse(random_loopback(67)));
            cfg.stun_server.reset();
            cfg.local_ip = IpAddress::v4(127, 0, 0, 1);
            const std::string listen = cfg.role.ip.to_string();
            auto client = prepare_endpoint(cfg).value();
            Offer server_offer = server.offer();
            Offer client_offer = client.offer();
            server_offer.candidates = {host_line(relay_ip, 40001)};
            client_offer.candidates = {host_line(relay_ip, 40002)};
            EngineOptions o;
            o.congestion = cc;
            auto s = start_engine(std::move(server), client_offer, o).value();
            auto c = start_engine(std::move(client), server_offer, o).value();
            bool up = false;
            for (;;) {
                LinkEvent e;
                if (c.events->receive(e, Clock::now() + std::chrono::seconds(20)) !=
                    LinkEvents::Wait::Event)
                    break;
                if (std::holds_alternative<LinkEvent::Connected>(e.value)) {
                    up = true;
                    break;
                }
                if (std::holds_alternative<LinkEvent::Ended>(e.value)) break;
            }
            const double mbps = up ? tcp_throughput(listen, 32u << 20) : -1;
            std::printf("| TCP 32 MiB through the relay, %.0f %% loss, %s | – | %.1f MB/s | |\n",
                        loss, cc == CongestionControl::Bbr ? "BBR" : "CUBIC", mbps);
            stop_link_handle(c);
            stop_link_handle(s);
            ::kill(relay, SIGTERM);
            ::waitpid(relay, nullptr, 0);
        }
    }
    g_stop = true;
    return 0;
}
