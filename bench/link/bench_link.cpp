// The link on loopback against the direct path, closed-loop: 1100-byte datagrams echoed by a
// target at stream rates with a fixed number in flight (so neither path is saturated and none is
// lost), the CPU time the whole process spends per echoed datagram and the round trip; the round
// trip of one datagram alone; then a TCP transfer, and the same transfer through link-relay with
// loss. The direct path, a plain relay pair (the link's shape without QUIC) and the link take
// turns at each rate. Prints the tables and the summary lines; extra arguments are ignored.
// BENCH_LINK_DATAGRAMS_ONLY=1 stops after the datagrams; BENCH_LINK_TCP_ONLY=1 runs only three
// TCP transfers each way, with their CPU time.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/engine.h"
#include "link/udp_batch.h"

using namespace pelsar::link;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDatagram = 1100;
// Datagrams go out in bursts of this many (as a picture's datagrams do), and a burst only when
// the ones in flight leave room for it within the window.
constexpr int kBurst = 8;
// Room for four bursts.
constexpr int kWindow = 32;
constexpr auto kPhase = std::chrono::seconds(3);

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

// Opens the UDP and the TCP target on `ip`. Both sockets are set up before the function returns,
// so callers can send straight away. The threads are detached and serve until the process ends.
void start_echoes(const std::string& ip) {
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Large buffers let a burst wait for a slow thread instead of being dropped. The kernel may
    // grant less than is asked for, up to its configured limit.
    const int size = 8 * 1024 * 1024;
    ::setsockopt(u, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(u, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto a = v4(ip, 47998);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::thread([u] {  // a plain target: one blocking receive and one send per datagram
        char buf[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n =
                ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
                ::sendto(u, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
        }
    })
        .detach();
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
            // recv returns 0 once the sender has shut down its writing side, so the answer goes
            // out after everything sent has been read. tcp_throughput stops its clock on that
            // byte, which makes it measure delivery and not just filling the socket buffers. A
            // thread for each connection keeps accept free.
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

// Both ends of one link inside this process. Traffic sent to `listen` enters at the client end,
// and the server end passes it on to the target.
struct Link {
    LinkHandle server, client;
    std::string listen;
};

std::string host_line(const std::string& ip, std::uint16_t port) {
    return fmt::format("candidate:1 1 udp 2130706431 {} {} typ host", ip, port);
}

// Skips events other than Connected and Ended. The 20 s limit is set anew for each receive, so it
// bounds the silence between events rather than the whole wait.
bool wait_connected(LinkHandle& handle) {
    for (;;) {
        LinkEvent e;
        if (handle.events->receive(e, Clock::now() + std::chrono::seconds(20)) !=
            LinkEvents::Wait::Event)
            return false;
        if (std::holds_alternative<LinkEvent::Connected>(e.value)) return true;
        if (auto* end = std::get_if<LinkEvent::Ended>(&e.value)) {
            std::fprintf(stderr, "link ended: %s\n", link_error_text(end->error).c_str());
            return false;
        }
    }
}

// Brings up both ends over loopback with no STUN server and returns once the client end reports a
// connection. If that fails the process exits, since the later measurements need the link.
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
    // Each engine is started with the other side's offer, so both offers are taken before either
    // endpoint is moved into its engine.
    Offer server_offer = server.offer();
    Offer client_offer = client.offer();
    EngineOptions so;
    so.congestion = cc;
    EngineOptions co = so;
    link.server = start_engine(std::move(server), client_offer, so).value();
    link.client = start_engine(std::move(client), server_offer, co).value();
    if (!wait_connected(link.client)) {
        std::fprintf(stderr, "link did not come up\n");
        std::exit(1);
    }
    return link;
}

void close_link(Link& link) {
    stop_link_handle(link.client);
    stop_link_handle(link.server);
}

// The floor of the link's shape without QUIC: two relay threads, one per end, each moving
// datagrams between its local socket and the other end's with the link's own batch calls
// (recvmmsg, segmented sends, receive offload between the two ends), no crypto, no
// acknowledgements. Sender -> local socket -> relay A -> relay B -> target, and back.
struct PlainRelay {
    std::string listen;
    // Polled by both threads, which hold a reference to this object, so close_plain_relay has to
    // join them before it goes away.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Non-blocking, because relay_batch reads until the socket is empty and must not hang on the last
// read. Port 0 lets the kernel choose, and port_of then tells which port it was.
int udp_socket(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto a = v4(ip, port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Connecting a UDP socket fixes the destination for sends without an address and makes the kernel
// discard datagrams from anyone else.
void connect_to(int fd, const std::string& ip, std::uint16_t port) {
    auto a = v4(ip, port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Moves what `from` holds to `to` (to `dest` when given, else `to` is connected), remembering
// the last sender in `sender` when asked.
void relay_batch(int from, int to, const sockaddr_in* dest, sockaddr_in* sender, ReceiveBatch& rx,
                 std::vector<std::uint8_t>& bytes, std::vector<std::size_t>& sizes, bool& gso) {
    // A batch that fills every slot may have left more behind, so reading goes on until one comes
    // back short. With 16 slots, 40 filled ones are taken as 16, 16 and 8.
    for (;;) {
        const std::size_t count = rx.receive(from);
        bytes.clear();
        sizes.clear();
        for (std::size_t i = 0; i < count; ++i) {
            // Each datagram overwrites the one before, so replies go to the latest sender and the
            // relay serves one client at a time.
            if (sender) std::memcpy(sender, rx.from(i), sizeof *sender);
            const auto d = rx.data(i);
            const std::size_t segment = rx.segment(i);
            bytes.insert(bytes.end(), d.begin(), d.end());
            // Receive offload can put several datagrams into one slot, all of `segment` bytes but
            // perhaps the last. 2500 bytes with a segment of 1100 become 1100, 1100 and 300. The
            // sizes must add up to the bytes appended, and an empty datagram adds none and is not
            // passed on.
            for (std::size_t at = 0; at < d.size(); at += segment)
                sizes.push_back(std::min(segment, d.size() - at));
        }
        std::uint64_t errors = 0;
        if (!sizes.empty())
            send_batch(to, reinterpret_cast<const sockaddr*>(dest), dest ? sizeof *dest : 0, bytes,
                       sizes, gso, errors);
        if (count < rx.slots()) return;
    }
}

// Runs one end of the relay on its own thread until `stop` is set. At the listening end the local
// socket is not connected, so the thread learns the client's address from traffic going out and
// uses it for traffic coming back. The other end has connected sockets on both sides and needs no
// address. The kernel name set first is the one thread_totals looks for.
void relay_thread(PlainRelay& relay, int local, int remote, bool local_is_listen) {
    ::prctl(PR_SET_NAME, "pelsar-relay");
    const int ep = ::epoll_create1(0);
    for (const int fd : {local, remote}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    ReceiveBatch rx(16);
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> sizes;
    bool gso = true;
    // Belongs to this thread alone, which handles both directions, so it needs no lock.
    sockaddr_in sender{};
    while (!relay.stop.load()) {
        epoll_event ready[8];
        // The timeout lets an idle thread see `stop` within about 100 ms. It also adds some ten
        // wake-ups a second to an idle thread's figures.
        const int n = ::epoll_wait(ep, ready, 8, 100);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == local)
                relay_batch(local, remote, nullptr, local_is_listen ? &sender : nullptr, rx, bytes,
                            sizes, gso);
            else
                relay_batch(remote, local, local_is_listen ? &sender : nullptr, nullptr, rx, bytes,
                            sizes, gso);
        }
    }
    ::close(ep);
}

void open_plain_relay(PlainRelay& relay, const std::string& target) {
    relay.listen = random_loopback(70);
    const int listen = udp_socket(relay.listen, 47998);
    // `a` and `b` are the two ends of the inner hop. Both must be bound before either connects,
    // because each needs the other's port.
    const int a = udp_socket("127.0.0.1", 0);
    const int b = udp_socket("127.0.0.1", 0);
    // Receive offload is turned on only between the relays, where segmented sends arrive joined
    // and can be taken in one slot.
    const int one = 1;
    ::setsockopt(a, SOL_UDP, UDP_GRO, &one, sizeof one);
    ::setsockopt(b, SOL_UDP, UDP_GRO, &one, sizeof one);
    connect_to(a, "127.0.0.1", port_of(b));
    connect_to(b, "127.0.0.1", port_of(a));
    const int to_target = udp_socket(target, 0);
    connect_to(to_target, target, 47998);
    relay.threads.emplace_back([&relay, listen, a] { relay_thread(relay, listen, a, true); });
    relay.threads.emplace_back(
        [&relay, to_target, b] { relay_thread(relay, to_target, b, false); });
}

void close_plain_relay(PlainRelay& relay) {
    relay.stop.store(true);
    for (auto& t : relay.threads) t.join();
}

// User and system time of all threads in this process, including the echo target and the sending
// loop. Those costs occur on every path, so the paths are compared with each other and not read as
// bare forwarding costs. Child processes such as link-relay are not counted.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// How often the process's threads have slept so far.
double process_sleeps() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

struct ThreadTotals {
    double cpu = 0;       // seconds, from the scheduler's own accounting
    double switches = 0;  // voluntary context switches: how often the threads slept
};

// What this process's threads named `name` have used so far.
ThreadTotals thread_totals(std::string_view name) {
    ThreadTotals total;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return total;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        // The first field of schedstat is the time spent on a processor in nanoseconds.
        unsigned long long ns = 0;
        std::ifstream(dir + "/schedstat") >> ns;
        total.cpu += static_cast<double>(ns) / 1e9;
        std::ifstream status(dir + "/status");
        // The search is tied to position 0, so the line for nonvoluntary switches does not match.
        // The label with its colon is 24 characters long, and stod skips the blank space after it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total.switches += std::stod(line.substr(24));
    }
    ::closedir(d);
    return total;
}

struct Echoed {
    long sent = 0;
    long received = 0;
    double seconds = 0;
    double cpu = 0;       // the whole process
    double link_cpu = 0;  // of that, the two forwarding threads (link engines or plain relays)
    double link_wakes = 0;
    double wakes = 0;  // the whole process
    double p50_us = 0;
    double p99_us = 0;
    // Divides by the datagrams that came back, not by those sent, and gives 0 when there were
    // none.
    double per_datagram_us() const { return received > 0 ? cpu * 1e6 / received : 0; }
};

// Echoes datagrams at `rate` a second for `span`, in bursts, never more than the window in
// flight; a datagram not back within 200 ms counts as lost and frees its place.
Echoed echo_closed_loop(const std::string& ip, double rate, std::chrono::nanoseconds span,
                        std::string_view threads) {
    // One thread sends, receives and keeps the bookkeeping in turn, so the slots and counters need
    // no lock. The socket must not block, or waiting for an echo would delay the next burst.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    auto to = v4(ip, 47998);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    struct Slot {
        Clock::time_point sent;
        bool busy = false;
    };
    // Indexed by the low 16 bits of the sequence number. At 15000 a second a 3 s phase sends at
    // most about 45000 datagrams, fewer than the 65536 slots, so none is used twice in a phase.
    std::vector<Slot> slots(1 << 16);
    std::vector<double> us;
    // Reserves ten seconds' worth, more than the phases last, so that growing the vector does not
    // disturb the timing.
    us.reserve(static_cast<std::size_t>(rate * 10));
    std::uint8_t payload[kDatagram] = {};
    std::uint8_t buf[2048];
    std::uint32_t seq = 0;
    int in_flight = 0;
    Echoed r;
    // Time between bursts, not datagrams: 8 / 2500 is 3.2 ms and 8 / 15000 about 0.53 ms.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBurst / rate));
    const double cpu0 = cpu_seconds();
    const double sleeps0 = process_sleeps();
    const ThreadTotals link0 = thread_totals(threads);
    const auto start = Clock::now();
    auto next = start;
    Clock::time_point oldest_check = start;
    for (;;) {
        auto now = Clock::now();
        // After the span nothing more is sent and the loop runs on for the echoes still on their
        // way. The second test ends that wait after 300 ms even if some do not come.
        if (now - start >= span && in_flight == 0) break;
        if (now - start >= span + std::chrono::milliseconds(300)) break;
        if (now >= next && now - start < span) {
            // A burst goes out whole or not at all, so at most 24 may be in flight beforehand.
            if (in_flight + kBurst <= kWindow) {
                for (int i = 0; i < kBurst; ++i, ++seq) {
                    // The echo brings the number back in its first four bytes, which is how it
                    // finds its slot and sending time.
                    std::memcpy(payload, &seq, sizeof seq);
                    Slot& s = slots[seq & 0xffff];
                    s.sent = Clock::now();
                    s.busy = true;
                    ++in_flight;
                    ++r.sent;
                    ::send(fd, payload, sizeof payload, 0);
                }
            }
            // Moves on from the planned time and not from `now`, so a late wake-up is made up on
            // the next passes. It also moves on when the window was full: that burst is dropped,
            // and the real rate falls below `rate` instead of building up a backlog.
            next += interval;
        }
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            // An empty socket gives -1 and ends the reading here, as does an echo too short to
            // hold a sequence number.
            if (n < static_cast<long>(sizeof seq)) break;
            std::uint32_t got;
            std::memcpy(&got, buf, sizeof got);
            Slot& s = slots[got & 0xffff];
            // An echo whose slot is already free is ignored, so in_flight drops once for each
            // datagram and duplicates are not counted as received.
            if (!s.busy) continue;
            s.busy = false;
            --in_flight;
            ++r.received;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.sent).count());
        }
        now = Clock::now();
        if (now - oldest_check > std::chrono::milliseconds(50)) {
            oldest_check = now;
            for (std::uint32_t i = seq - std::min<std::uint32_t>(seq, kWindow); i != seq; ++i) {
                Slot& s = slots[i & 0xffff];
                if (s.busy && now - s.sent > std::chrono::milliseconds(200)) {
                    s.busy = false;
                    --in_flight;
                }
            }
        }
        auto wake = std::min(next, start + span + std::chrono::milliseconds(300));
        // With the window full no burst can leave, so the thread sleeps until an echo arrives, or
        // 50 ms at most, instead of waking at each interval.
        if (in_flight + kBurst > kWindow) wake = now + std::chrono::milliseconds(50);
        // `wake` may have passed already, and ppoll refuses a negative time. ppoll is used because
        // poll counts whole milliseconds, which is too coarse for a burst every 0.53 ms.
        const auto left = std::max(wake - now, Clock::duration(0));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        ::ppoll(&p, 1, &ts, nullptr);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The process figures are read before /proc is scanned again, so that the second scan's own
    // cost stays out of them.
    r.cpu = cpu_seconds() - cpu0;
    r.wakes = process_sleeps() - sleeps0;
    const ThreadTotals link1 = thread_totals(threads);
    r.link_cpu = link1.cpu - link0.cpu;
    r.link_wakes = link1.switches - link0.switches;
    ::close(fd);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        // Positions in the sorted times: for 1000 echoes these are 500 and 990. The index stays
        // below the size even with a single sample.
        r.p50_us = us[us.size() / 2];
        r.p99_us = us[us.size() * 99 / 100];
    }
    return r;
}

// Median round trip of one 1100-byte datagram with no other in flight, microseconds.
double round_trip_alone(const std::string& ip, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto to = v4(ip, 47998);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Without an echo within a second recv fails and the round is left out of the median. If no
    // round succeeds the result is -1.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> payload(kDatagram, 'p');
    std::vector<double> us;
    std::uint8_t buf[2048];
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        ::send(fd, payload.data(), payload.size(), 0);
        if (::recv(fd, buf, sizeof buf, 0) <= 0) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    if (us.empty()) return -1;
    // Puts just the middle element in its place, which is all a median needs and cheaper than a
    // full sort.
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
        // The last send is cut to what remains, so exactly `bytes` are sent. send may take less
        // than it is offered, hence the count of what it returns.
        const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char k;
    if (::recv(fd, &k, 1, 0) != 1) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // Megabytes of 10^6 bytes, while the callers give sizes in binary units: 32 MiB in one second
    // reads as 33.6 MB/s.
    return static_cast<double>(bytes) / 1e6 / s;
}

// Runs link-relay as a child process and returns its pid, which the caller has to signal and reap.
// The _exit is reached only when execl fails, and it ends the child without running this process's
// exit handlers.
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
    // Gives the child time to start and open its sockets before anything is sent to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

// Times one transfer for each pair of loss rate and congestion control, four in all. Each run has
// its own endpoints, addresses and relay process, so no connection state carries over. The server
// endpoint is prepared first because the relay must be told its address. A link that does not come
// up shows as -1.
void relay_rows(const std::string& target) {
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
            // The assignments replace the whole lists, so no direct candidate is left in either
            // offer. The client is pointed at port 40001 and the server at 40002.
            server_offer.candidates = {host_line(relay_ip, 40001)};
            client_offer.candidates = {host_line(relay_ip, 40002)};
            EngineOptions o;
            o.congestion = cc;
            auto s = start_engine(std::move(server), client_offer, o).value();
            auto c = start_engine(std::move(client), server_offer, o).value();
            const bool up = wait_connected(c);
            const double mbps = up ? tcp_throughput(listen, 32u << 20) : -1;
            std::printf("| TCP 32 MiB through the relay, %.0f %% loss, %s | – | %.1f MB/s | |\n",
                        loss, cc == CongestionControl::Bbr ? "BBR" : "CUBIC", mbps);
            // The engines stop while the relay is still there to carry their last packets. The
            // relay is then ended and reaped before the next run starts.
            stop_link_handle(c);
            stop_link_handle(s);
            ::kill(relay, SIGTERM);
            ::waitpid(relay, nullptr, 0);
        }
    }
}

// The first number in /proc/loadavg is the average over one minute. It is printed at the start and
// the end so that a reader can judge how busy the machine was.
double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string target = random_loopback(66);
    start_echoes(target);
    std::printf("load average at the start: %.2f on %u cores\n\n", load_average(),
                std::thread::hardware_concurrency());
    std::printf(
        "closed loop: %zu-byte datagrams in bursts of %d, at most %d in flight, %lld s per "
        "phase\n\n",
        kDatagram, kBurst, kWindow, static_cast<long long>(kPhase.count()));
    std::printf(
        "| datagrams/s | path | echoed | lost | CPU µs per datagram | of it the forwarding "
        "threads | their wake-ups per datagram | the process's wake-ups per datagram | round "
        "trip p50 | p99 |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    // Opened before the modes part, as each of them uses it. The plain relay is started later,
    // since the TCP-only run has no need of it.
    Link link = open_link(target, CongestionControl::Bbr);
    if (std::getenv("BENCH_LINK_TCP_ONLY")) {
        // Three transfers each way in turns, with the whole process's CPU time for each: a
        // figure that a loaded machine moves less than the throughput.
        std::printf(
            "| TCP transfer of 256 MiB | direct | link | ratio | CPU s direct | CPU s link |\n"
            "|---|---|---|---|---|---|\n");
        for (int i = 0; i < 3; ++i) {
            // Three readings bracket two transfers: c1 ends the direct one and begins the one
            // through the link.
            const double c0 = cpu_seconds();
            const double direct = tcp_throughput(target, 256u << 20);
            const double c1 = cpu_seconds();
            const double through = tcp_throughput(link.listen, 256u << 20);
            const double c2 = cpu_seconds();
            std::printf("| | %.0f MB/s | %.0f MB/s | %.2f× | %.2f | %.2f |\n", direct, through,
                        through / direct, c1 - c0, c2 - c1);
        }
        close_link(link);
        return 0;
    }
    PlainRelay relay;
    open_plain_relay(relay, target);
    // Warms all three paths.
    echo_closed_loop(link.listen, 2500, std::chrono::milliseconds(300), "pelsar-link");
    // The warm-up results are dropped; 0.3 s at 2500 a second is about 750 datagrams on each path.
    echo_closed_loop(relay.listen, 2500, std::chrono::milliseconds(300), "pelsar-relay");
    echo_closed_loop(target, 2500, std::chrono::milliseconds(300), "");
    double worst_cpu = 0;
    // The three paths run one after another at each rate, so a slow change in the machine's load
    // falls on all of them and disturbs the ratios less than separate series would.
    for (const double rate : {2500.0, 8000.0, 15000.0}) {
        const Echoed direct = echo_closed_loop(target, rate, kPhase, "");
        const Echoed plain = echo_closed_loop(relay.listen, rate, kPhase, "pelsar-relay");
        const Echoed through = echo_closed_loop(link.listen, rate, kPhase, "pelsar-link");
        const std::pair<const Echoed*, const char*> rows[] = {
            {&direct, "direct"}, {&plain, "plain relay pair"}, {&through, "link"}};
        for (const auto& [e, name] : rows) {
            // Replaces a count of 0 by 1, so that a path with no echoes prints plain numbers
            // instead of dividing by zero.
            const double n = e->received > 0 ? static_cast<double>(e->received) : 1;
            std::printf(
                "| %.0f | %s | %ld | %ld | %.1f | %.1f | %.2f | %.2f | %.0f µs | %.0f µs |\n", rate,
                name, e->received, e->sent - e->received, e->per_datagram_us(),
                e->link_cpu * 1e6 / n, e->link_wakes / n, e->wakes / n, e->p50_us, e->p99_us);
        }
        const double ratio = through.per_datagram_us() / direct.per_datagram_us();
        // Keeps the largest link-to-direct ratio of the three rates for the summary at the end.
        worst_cpu = std::max(worst_cpu, ratio);
        std::printf("| %.0f | plain relay pair ÷ direct | | | %.2f× | | | | +%.0f µs | |\n", rate,
                    plain.per_datagram_us() / direct.per_datagram_us(),
                    plain.p50_us - direct.p50_us);
        std::printf("| %.0f | link ÷ direct | | | %.2f× | | | | +%.0f µs | |\n", rate, ratio,
                    through.p50_us - direct.p50_us);
    }
    // Stopped before the single-datagram and TCP measurements, which do not use it, so its
    // periodic wake-ups are gone by then.
    close_plain_relay(relay);
    // With one datagram in flight there is no queueing or batching behind others, so the
    // difference between the two medians is the delay the link itself adds.
    const double alone_direct = round_trip_alone(target, 3000);
    const double alone_link = round_trip_alone(link.listen, 3000);
    std::printf(
        "\n| one datagram alone, round trip p50 of 3000 | direct | link | added |\n"
        "|---|---|---|---|\n| | %.0f µs | %.0f µs | +%.0f µs |\n",
        alone_direct, alone_link, alone_link - alone_direct);
    if (std::getenv("BENCH_LINK_DATAGRAMS_ONLY")) {
        close_link(link);
        return 0;
    }
    const double tcp_direct = tcp_throughput(target, 256u << 20);
    const double tcp_link = tcp_throughput(link.listen, 256u << 20);
    close_link(link);
    std::printf("\n| TCP transfer of 256 MiB | direct | link | ratio |\n|---|---|---|---|\n");
    std::printf("| | %.0f MB/s | %.0f MB/s | %.2f× |\n\n", tcp_direct, tcp_link,
                tcp_link / tcp_direct);
    std::printf("| measure | direct | link | |\n|---|---|---|---|\n");
    // Runs after the first link is closed, so that its threads do not compete with the new
    // engines.
    relay_rows(target);
    std::printf("\nload average at the end: %.2f\n", load_average());
    std::printf("link cpu per datagram vs direct: %.2f\n", worst_cpu);
    std::printf("link added round trip p50: %.0f us\n", alone_link - alone_direct);
    std::printf("link tcp throughput vs direct: %.2f\n", tcp_link / tcp_direct);
    return 0;
}
