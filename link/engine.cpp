#include "link/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/thread.h"
#include "link/udp_batch.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBufferRequest = 8 * 1024 * 1024;
constexpr std::size_t kReadChunk = 65536;
// Packets of one loop turn go to the kernel together: up to this many in one send.
constexpr std::size_t kBatchPackets = 32;

std::string os_error(int err) {
    return std::strerror(err);
}

long long ms_between(Instant from, Instant to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
    if (ns < 1000000000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
    return fmt::format("[{}]", fmt::join(ports, ", "));
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_nodelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One owned descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::pair<std::uint64_t, std::uint64_t> tune_socket_buffers(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferRequest, sizeof kBufferRequest);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferRequest, sizeof kBufferRequest);
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) snd = 0;
    len = sizeof rcv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = 0;
    return {static_cast<std::uint64_t>(snd), static_cast<std::uint64_t>(rcv)};
}

std::string link_error_text(const LinkError& e) {
    switch (e.kind) {
        case LinkError::Kind::NoDirectPath:
            return "doğrudan yol bulunamadı";
        case LinkError::Kind::HandshakeRejected:
            return "el sıkışma reddedildi: " + e.detail;
        case LinkError::Kind::ConnectionLost:
            return "bağlantı koptu: " + e.detail;
        case LinkError::Kind::Closed:
            return "kapatıldı";
        case LinkError::Kind::Internal:
            return "iç hata: " + e.detail;
    }
    return "iç hata";
}

void LinkEvents::send(LinkEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(event));
    }
    ready_.notify_all();
}

void LinkEvents::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

LinkEvents::Wait LinkEvents::receive(LinkEvent& out, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Wait::Event;
    }
    return closed_ ? Wait::Closed : Wait::Timeout;
}

// ----------------------------------------------------------------------------------------------

struct TcpFlow {
    std::vector<std::uint8_t> to_local;
    std::vector<std::uint8_t> to_peer;
    Fd socket;
    std::uint64_t token = 0;
    std::uint16_t port = 0;
    bool local_done = false;
    bool peer_done = false;      // the peer's end reached and written out
    bool local_shut = false;     // our write side towards the local connection is shut
    bool stream_closed = false;  // both directions done on the link; only to_local is left
};

struct Source {
    enum class Kind { Listener, LocalUdp, Flow, TargetUdp } kind;
    std::uint16_t port = 0;
    std::uint16_t flow = 0;
    std::int64_t stream = -1;
    Fd socket;
};

class LinkEngine {
  public:
    std::unique_ptr<IceAgent> ice;
    UdpSocket socket;
    SocketAddress local_addr;
    std::unique_ptr<LinkTlsConfig> tls;
    std::unique_ptr<QuicConnection> connection;
    std::optional<SocketAddress> remote;
    Fd poller;
    std::uint64_t next_token = 0;
    std::unordered_map<std::uint64_t, Source> sources;
    std::map<std::int64_t, TcpFlow> flows;
    std::map<std::int64_t, std::vector<std::uint8_t>> headers;
    std::map<std::pair<std::uint16_t, SocketAddress>, std::uint16_t> udp_flows;
    std::map<std::pair<std::uint16_t, std::uint16_t>, SocketAddress> udp_sources;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint64_t> target_udp;
    std::vector<std::uint16_t> tcp_ports;
    std::vector<std::uint16_t> udp_ports;
    IpAddress role_ip;
    bool is_client = true;
    Instant created_at;
    Instant deadline;
    std::optional<Instant> connected_at;
    std::shared_ptr<LinkEvents> events;
    std::shared_ptr<std::atomic<bool>> stop;
    std::vector<std::uint8_t> tx_buffer;
    // Outgoing QUIC packets of one turn, back to back; all but the last of one size.
    struct Batch {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> sizes;
        SocketAddress to;
    };
    std::vector<std::size_t> tx_sizes;
    std::optional<Batch> parked;
    bool gso = true;  // until the kernel refuses segmentation offload
    struct LocalOut {
        int fd;
        std::optional<SocketAddress> to;
        std::size_t size;
    };
    std::vector<LocalOut> local_out;
    std::vector<std::uint8_t> local_bytes;
    std::vector<std::size_t> local_sizes;
    bool local_gso = true;
    bool gro = false;
    EngineOptions options;
    std::uint64_t datagrams_sent = 0, datagram_bytes_sent = 0, datagrams_received = 0,
                  datagram_bytes_received = 0, datagrams_too_large = 0, send_errors = 0,
                  send_blocked = 0, streams_opened = 0;
    std::optional<LinkError> end;

    void log(std::string line) { events->send(LinkEvent{LinkEvent::Log{std::move(line)}}); }

    std::uint64_t new_token() { return ++next_token; }

    // Waits on the poller until `wake` at the latest, to the microsecond where the kernel can
    // (the QUIC timers would otherwise round up to whole milliseconds), in whole milliseconds
    // where it cannot.
    bool precise_wait = true;
    int wait_until(epoll_event* ready, int room, Instant wake, Instant now) {
        const auto left = wake <= now
                              ? std::chrono::nanoseconds(0)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
        if (precise_wait) {
            const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000)};
            const int n = ::epoll_pwait2(poller.fd, ready, room, &ts, nullptr);
            if (n >= 0 || errno != ENOSYS) return n;
            precise_wait = false;
        }
        return ::epoll_wait(poller.fd, ready, room,
                            static_cast<int>(std::chrono::ceil<milliseconds>(left).count()));
    }

    bool watch(int fd, std::uint64_t token, bool writable) {
        epoll_event ev{};
        ev.events = EPOLLIN | (writable ? EPOLLOUT | EPOLLET : 0);
        if (writable) ev.events |= EPOLLET;
        ev.data.u64 = token;
        return ::epoll_ctl(poller.fd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    // Sends one datagram on the link socket; false when the socket is full.
    enum class SendResult { Sent, Full, Error };
    SendResult send_udp(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
        sockaddr_storage ss;
        const socklen_t len = to.to_sockaddr(ss);
        if (::sendto(socket.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                     len) >= 0)
            return SendResult::Sent;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Full : SendResult::Error;
    }
    // Sends QUIC packets laid back to back in `bytes` (their sizes in `sizes`) on the link
    // socket; answers how many went out before the socket was full, if it was.
    SendBatchResult send_packets(std::span<const std::uint8_t> bytes,
                                 std::span<const std::size_t> sizes, const SocketAddress& to);
    void send_parked();
    // Datagrams for local sockets are gathered while the connection's events are handled and
    // sent together afterwards; `to` is absent on a connected socket.
    void queue_local(int fd, const std::optional<SocketAddress>& to,
                     std::span<const std::uint8_t> payload) {
        local_bytes.insert(local_bytes.end(), payload.begin(), payload.end());
        local_out.push_back(LocalOut{fd, to, payload.size()});
    }
    void flush_local();
    void handle_quic_events() {
        while (auto e = connection->poll_event()) handle_quic_event(*e);
        flush_local();
    }

    tl::expected<void, std::string> open_sockets();
    LinkError run();
    void report_connection_end();
    void handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                         Instant now);
    void handle_source(std::uint64_t token, bool readable, bool writable);
    void handle_quic_event(QuicEvent& e);
    void accept_local(Source& listener);
    void receive_local_udp(Source& s);
    void receive_target_udp(Source& s);
    void forward_stream(std::int64_t stream);
    void flush_to_peer(std::int64_t stream);
    void pump_to_peer(std::int64_t stream);
    void flush_to_local(std::int64_t stream);
    void close_flow(std::int64_t stream);
    void send_link_datagram(std::uint16_t port, std::uint16_t flow,
                            std::span<const std::uint8_t> payload);
    void quic_output(Instant now);
    void receive_link();
    void status_line();
};

tl::expected<void, std::string> LinkEngine::open_sockets() {
    for (const std::uint16_t port : tcp_ports) {
        const SocketAddress at{role_ip, port};
        Fd fd(::socket(role_ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       0));
        const int one = 1;
        // Re-preparing a machine binds while old connections still sit in TIME_WAIT.
        ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss;
        const socklen_t len = at.to_sockaddr(ss);
        if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(fd.fd, 64) != 0)
            return tl::unexpected(fmt::format("{}: {}", at.to_string(), os_error(errno)));
        const auto token = new_token();
        if (!watch(fd.fd, token, false)) return tl::unexpected(os_error(errno));
        sources.emplace(token, Source{Source::Kind::Listener, port, 0, -1, std::move(fd)});
    }
    for (const std::uint16_t port : udp_ports) {
        const SocketAddress at{role_ip, port};
        Fd fd(::socket(role_ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       0));
        sockaddr_storage ss;
        const socklen_t len = at.to_sockaddr(ss);
        if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return tl::unexpected(fmt::format("{}: {}", at.to_string(), os_error(errno)));
        tune_socket_buffers(fd.fd);
        const auto token = new_token();
        if (!watch(fd.fd, token, false)) return tl::unexpected(os_error(errno));
        sources.emplace(token, Source{Source::Kind::LocalUdp, port, 0, -1, std::move(fd)});
    }
    log(fmt::format("{} üzerinde TCP {} ve UDP {} dinleniyor", role_ip.to_string(),
                    port_list(tcp_ports), port_list(udp_ports)));
    return {};
}

tl::expected<std::unique_ptr<LinkEngine>, std::string> link_engine_new(
    PreparedLink prepared, const Offer& peer, std::shared_ptr<LinkEvents> events,
    std::shared_ptr<std::atomic<bool>> stop, EngineOptions options) {
    auto e = std::make_unique<LinkEngine>();
    e->created_at = Clock::now();
    const bool fingerprint_ok =
        peer.fingerprint.size() == 64 &&
        std::all_of(peer.fingerprint.begin(), peer.fingerprint.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!fingerprint_ok) return tl::unexpected(std::string("karşı tarafın parmak izi geçersiz"));
    e->events = std::move(events);
    e->stop = std::move(stop);
    e->options = std::move(options);
    e->ice = std::move(prepared.ice);
    e->ice->set_remote_credentials(peer.ufrag, peer.pass);
    for (const auto& line : peer.candidates) {
        auto c = parse_candidate_line(line);
        if (!c) {
            e->log(fmt::format("aday ayrıştırılamadı ({}): {}", line, c.error()));
        } else if (c->type == CandidateType::Relay) {
            e->log(fmt::format("relay adayı yok sayıldı: {}", line));
        } else {
            e->ice->add_remote_candidate(*c);
        }
    }
    e->is_client = prepared.config.role.kind == LinkRole::Kind::Client;
    e->role_ip = prepared.config.role.ip;
    e->tcp_ports = prepared.config.tcp_ports;
    e->udp_ports = prepared.config.udp_ports;
    const LinkCertificate& own =
        e->options.present_instead ? *e->options.present_instead : prepared.certificate;
    auto tls = e->is_client ? link_client_tls_config(own, peer.fingerprint)
                            : link_server_tls_config(own, peer.fingerprint);
    if (!tls) return tl::unexpected(tls.error());
    e->tls = std::move(*tls);
    e->socket = std::move(prepared.socket);
    e->local_addr = prepared.local_addr;
    set_nonblocking(e->socket.fd());
    const auto [snd, rcv] = tune_socket_buffers(e->socket.fd());
    e->poller = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (e->poller.fd < 0) return tl::unexpected(os_error(errno));
    if (!e->watch(e->socket.fd(), 0, true)) return tl::unexpected(os_error(errno));
    e->deadline = e->created_at + prepared.config.connect_timeout;
    e->tx_buffer.resize(65535);
    const int one = 1;
    e->gro = ::setsockopt(e->socket.fd(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    e->log(fmt::format("soket tamponu: gönderme {} B, alma {} B; karşı tarafın {} adayı", snd, rcv,
                       peer.candidates.size()));
    if (e->is_client) {
        if (auto r = e->open_sockets(); !r) return tl::unexpected(r.error());
    }
    return e;
}

void LinkEngine::report_connection_end() {
    if (!connection) return;
    const auto s = connection->stats();
    const long long up =
        connected_at
            ? std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *connected_at).count()
            : 0;
    // ngtcp2 0.12 does not count congestion events, losses or path-MTU probes: "?".
    log(fmt::format(
        "bağlantı sonu: {} sn ayakta; PathStats {{ rtt: {}, min_rtt: {}, cwnd: {}, "
        "congestion_events: ?, lost_packets: ?, lost_bytes: ?, sent_packets: {}, "
        "sent_plpmtud_probes: ?, lost_plpmtud_probes: ?, black_holes_detected: ?, "
        "current_mtu: {} }}",
        up, duration_text(s.rtt), duration_text(s.min_rtt), s.cwnd, s.sent_packets, s.current_mtu));
}

void LinkEngine::handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                                 Instant now) {
    if (stun::looks_like_stun(bytes)) {
        auto m = stun::parse(bytes);
        if (m && ice->accepts(*m)) ice->handle_message(*m, from, local_addr, now);
        return;
    }
    if (connection && connection->owns(bytes)) {
        connection->receive(bytes, from, now);
        return;
    }
    if (connection || is_client) return;  // refused: no stateless answer in ngtcp2 0.12
    auto accepted = QuicConnection::accept(*tls, local_addr, from, bytes, now, options.congestion);
    if (!accepted) {
        log(fmt::format("QUIC reddedildi: {}", accepted.error()));
        return;
    }
    log(fmt::format("QUIC bağlantısı kabul edildi: {}", from.to_string()));
    connection = std::move(*accepted);
}

void LinkEngine::accept_local(Source& listener) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        Fd fd(::accept4(listener.socket.fd, reinterpret_cast<sockaddr*>(&ss), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.fd < 0) return;
        const auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        if (!connection || !connection->established()) {
            log(fmt::format("{} → {}: QUIC henüz yok, bağlantı reddedildi",
                            peer ? peer->to_string() : "?", listener.port));
            continue;
        }
        auto stream = connection->open_stream();
        if (!stream) {
            log("stream açılamadı (sınır)");
            continue;
        }
        ++streams_opened;
        const auto token = new_token();
        set_nodelay(fd.fd);
        watch(fd.fd, token, true);
        Source flow_source{Source::Kind::Flow, listener.port, 0, *stream, Fd()};
        TcpFlow flow;
        flow.to_peer = {static_cast<std::uint8_t>(listener.port >> 8),
                        static_cast<std::uint8_t>(listener.port)};
        flow.socket = std::move(fd);
        flow.token = token;
        flow.port = listener.port;
        sources.emplace(token, std::move(flow_source));
        flows.emplace(*stream, std::move(flow));
        flush_to_peer(*stream);
        pump_to_peer(*stream);
    }
}

void LinkEngine::receive_local_udp(Source& s) {
    for (;;) {
        std::uint8_t buf[65535];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const auto n =
            ::recvfrom(s.socket.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return;
        const auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        if (!from) continue;
        auto [it, fresh] =
            udp_flows.try_emplace({s.port, *from}, static_cast<std::uint16_t>(udp_flows.size()));
        udp_sources[{s.port, it->second}] = *from;
        send_link_datagram(s.port, it->second, std::span(buf, static_cast<std::size_t>(n)));
    }
}

void LinkEngine::receive_target_udp(Source& s) {
    for (;;) {
        std::uint8_t buf[65535];
        const auto n = ::recv(s.socket.fd, buf, sizeof buf, 0);
        if (n < 0) return;
        send_link_datagram(s.port, s.flow, std::span(buf, static_cast<std::size_t>(n)));
    }
}

void LinkEngine::send_link_datagram(std::uint16_t port, std::uint16_t flow,
                                    std::span<const std::uint8_t> payload) {
    if (!connection) return;
    std::vector<std::uint8_t> d{
        static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
        static_cast<std::uint8_t>(flow >> 8), static_cast<std::uint8_t>(flow)};
    d.insert(d.end(), payload.begin(), payload.end());
    if (const auto max = connection->max_datagram_size(); max && d.size() > *max) {
        ++datagrams_too_large;
        return;
    }
    const std::size_t size = payload.size();
    if (connection->send_datagram(std::move(d))) {
        ++datagrams_sent;
        datagram_bytes_sent += size;
    } else {
        ++send_errors;
    }
}

void LinkEngine::flush_to_peer(std::int64_t stream) {
    auto it = flows.find(stream);
    if (it == flows.end() || !connection) return;
    auto& f = it->second;
    while (!f.to_peer.empty()) {
        const std::size_t n = connection->stream_write(stream, f.to_peer);
        if (n == 0) break;
        f.to_peer.erase(f.to_peer.begin(), f.to_peer.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void LinkEngine::pump_to_peer(std::int64_t stream) {
    for (;;) {
        auto it = flows.find(stream);
        if (it == flows.end() || !connection) return;
        auto& f = it->second;
        if (!f.to_peer.empty() || f.local_done || f.socket.fd < 0) return;
        std::uint8_t buf[kReadChunk];
        const auto n = ::recv(f.socket.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            connection->stream_reset(stream, 2);
            close_flow(stream);
            return;
        }
        if (n == 0) {
            f.local_done = true;
            connection->stream_finish(stream);
            return;
        }
        f.to_peer.assign(buf, buf + n);
        flush_to_peer(stream);
    }
}

void LinkEngine::flush_to_local(std::int64_t stream) {
    auto it = flows.find(stream);
    if (it == flows.end()) return;
    auto& f = it->second;
    while (f.socket.fd >= 0 && !f.to_local.empty()) {
        const auto n = ::send(f.socket.fd, f.to_local.data(), f.to_local.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        f.to_local.erase(f.to_local.begin(), f.to_local.begin() + n);
        // Credit follows what the local side took, so a slow reader slows the machine.
        if (connection) connection->stream_consumed(stream, static_cast<std::size_t>(n));
    }
    // The peer's end is passed on once everything before it has been written.
    if (f.to_local.empty() && f.peer_done && !f.local_shut && f.socket.fd >= 0) {
        ::shutdown(f.socket.fd, SHUT_WR);
        f.local_shut = true;
    }
    if (f.to_local.empty() && f.stream_closed) close_flow(stream);
}

void LinkEngine::close_flow(std::int64_t stream) {
    auto it = flows.find(stream);
    if (it != flows.end()) {
        if (it->second.socket.fd >= 0)
            ::epoll_ctl(poller.fd, EPOLL_CTL_DEL, it->second.socket.fd, nullptr);
        sources.erase(it->second.token);
        flows.erase(it);
    }
    headers.erase(stream);
}

void LinkEngine::forward_stream(std::int64_t stream) {
    if (!connection) return;
    std::vector<std::uint8_t> buffer;
    bool ended = false;
    connection->stream_read(stream, buffer, ended);
    const std::size_t read = buffer.size();
    if (auto h = headers.find(stream); h != headers.end()) {
        const std::size_t before = h->second.size();
        h->second.insert(h->second.end(), buffer.begin(), buffer.end());
        if (h->second.size() < 2) {
            connection->stream_consumed(stream, read);
            return;
        }
        connection->stream_consumed(stream, 2 - before);  // the rest is credited as it is written
        const std::uint16_t port = static_cast<std::uint16_t>((h->second[0] << 8) | h->second[1]);
        buffer.assign(h->second.begin() + 2, h->second.end());
        headers.erase(h);
        if (std::find(tcp_ports.begin(), tcp_ports.end(), port) == tcp_ports.end()) {
            log(fmt::format("eşleme dışı porta stream reddedildi: {}", port));
            connection->stream_stop_and_reset(stream, 3);
            return;
        }
        // This connect blocks the engine for up to 2 s.
        const SocketAddress target{role_ip, port};
        Fd fd(::socket(role_ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       0));
        sockaddr_storage ss;
        const socklen_t len = target.to_sockaddr(ss);
        int err = 0;
        if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd.fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, 2000);
                socklen_t elen = sizeof err;
                if (ready <= 0) {
                    err = ETIMEDOUT;
                } else if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            const std::string text = os_error(err);
            log(fmt::format("{} portuna bağlanılamadı: {}", port, text));
            connection->stream_stop_and_reset(stream, 4);
            events->send(LinkEvent{LinkEvent::TargetUnreachable{port, text}});
            return;
        }
        set_nodelay(fd.fd);
        const auto token = new_token();
        watch(fd.fd, token, true);
        ++streams_opened;
        sources.emplace(token, Source{Source::Kind::Flow, port, 0, stream, Fd()});
        TcpFlow flow;
        flow.socket = std::move(fd);
        flow.token = token;
        flow.port = port;
        flows.emplace(stream, std::move(flow));
    }
    auto it = flows.find(stream);
    if (it == flows.end()) return;
    it->second.to_local.insert(it->second.to_local.end(), buffer.begin(), buffer.end());
    if (ended) it->second.peer_done = true;
    flush_to_local(stream);
}

void LinkEngine::handle_quic_event(QuicEvent& e) {
    switch (e.kind) {
        case QuicEvent::Kind::Established:
            connected_at = Clock::now();
            log(fmt::format("QUIC bağlandı ({} ms, rtt {})", ms_between(created_at, *connected_at),
                            duration_text(connection->rtt())));
            events->send(LinkEvent{LinkEvent::Connected{connection->remote(), connection->rtt()}});
            break;
        case QuicEvent::Kind::Lost:
            log(fmt::format("QUIC bağlantısı koptu: {}", e.reason));
            if (connected_at) {
                end = LinkError{LinkError::Kind::ConnectionLost, e.reason};
            } else {
                end = LinkError{LinkError::Kind::HandshakeRejected, e.reason};
            }
            break;
        case QuicEvent::Kind::StreamOpened:
            if ((e.stream & 0x2) != 0) {  // unidirectional
                connection->stream_stop(e.stream, 1);
            } else if (is_client) {
                log(fmt::format("makinenin açtığı stream reddedildi ({})", e.stream));
                connection->stream_stop_and_reset(e.stream, 1);
            } else {
                headers[e.stream] = {};
                forward_stream(e.stream);
            }
            break;
        case QuicEvent::Kind::StreamReadable:
            forward_stream(e.stream);
            break;
        case QuicEvent::Kind::StreamWritable:
            flush_to_peer(e.stream);
            pump_to_peer(e.stream);
            break;
        case QuicEvent::Kind::StreamFinished: {
            // The stream closes cleanly once both directions are done on the link (ours
            // acknowledged, the peer's received); the flow ends when the rest reached the local
            // side, so a reply after a local half-close is not cut off.
            const auto it = flows.find(e.stream);
            if (it == flows.end()) {
                headers.erase(e.stream);
                break;
            }
            it->second.stream_closed = true;
            flush_to_local(e.stream);
            break;
        }
        case QuicEvent::Kind::StreamStopped: {
            const auto it = flows.find(e.stream);
            if (e.code == 4 && it != flows.end())
                events->send(LinkEvent{
                    LinkEvent::TargetUnreachable{it->second.port, "makine hedefe bağlanamadı"}});
            close_flow(e.stream);
            break;
        }
        case QuicEvent::Kind::Datagram: {
            if (e.data.size() < 4) break;
            ++datagrams_received;
            datagram_bytes_received += e.data.size() - 4;
            const std::uint16_t port = static_cast<std::uint16_t>((e.data[0] << 8) | e.data[1]);
            const std::uint16_t id = static_cast<std::uint16_t>((e.data[2] << 8) | e.data[3]);
            if (std::find(udp_ports.begin(), udp_ports.end(), port) == udp_ports.end()) break;
            const std::span payload(e.data.data() + 4, e.data.size() - 4);
            if (is_client) {
                const auto src = udp_sources.find({port, id});
                if (src == udp_sources.end()) break;
                for (auto& [token, s] : sources) {
                    if (s.kind != Source::Kind::LocalUdp || s.port != port) continue;
                    queue_local(s.socket.fd, src->second, payload);
                    break;
                }
                break;
            }
            auto t = target_udp.find({port, id});
            if (t == target_udp.end()) {
                Fd fd(::socket(role_ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                sockaddr_storage ss;
                socklen_t len = SocketAddress{role_ip, 0}.to_sockaddr(ss);
                if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) break;
                len = SocketAddress{role_ip, port}.to_sockaddr(ss);
                if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) break;
                set_nonblocking(fd.fd);
                tune_socket_buffers(fd.fd);
                const auto token = new_token();
                if (!watch(fd.fd, token, false)) break;
                sources.emplace(token,
                                Source{Source::Kind::TargetUdp, port, id, -1, std::move(fd)});
                t = target_udp.emplace(std::pair{port, id}, token).first;
            }
            auto s = sources.find(t->second);
            if (s != sources.end()) queue_local(s->second.socket.fd, std::nullopt, payload);
            break;
        }
    }
}

void LinkEngine::handle_source(std::uint64_t token, bool readable, bool writable) {
    auto it = sources.find(token);
    if (it == sources.end()) return;
    Source& s = it->second;
    switch (s.kind) {
        case Source::Kind::Listener:
            if (readable) accept_local(s);
            break;
        case Source::Kind::LocalUdp:
            if (readable) receive_local_udp(s);
            break;
        case Source::Kind::TargetUdp:
            if (readable) receive_target_udp(s);
            break;
        case Source::Kind::Flow: {
            const std::int64_t stream = s.stream;
            if (writable) flush_to_local(stream);
            if (readable && connection) pump_to_peer(stream);
            break;
        }
    }
}

SendBatchResult LinkEngine::send_packets(std::span<const std::uint8_t> bytes,
                                         std::span<const std::size_t> sizes,
                                         const SocketAddress& to) {
    if (options.socket_full && options.socket_full->load()) return SendBatchResult{0, 0, true};
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    return send_batch(socket.fd(), reinterpret_cast<sockaddr*>(&ss), len, bytes, sizes, gso,
                      send_errors);
}

void LinkEngine::flush_local() {
    std::size_t at = 0, first = 0;
    while (first < local_out.size()) {
        // One run per socket and destination, in the order the datagrams came.
        std::size_t last = first + 1, run_bytes = local_out[first].size;
        while (last < local_out.size() && local_out[last].fd == local_out[first].fd &&
               local_out[last].to == local_out[first].to) {
            run_bytes += local_out[last].size;
            ++last;
        }
        local_sizes.clear();
        for (std::size_t i = first; i < last; ++i) local_sizes.push_back(local_out[i].size);
        sockaddr_storage ss;
        const auto& to = local_out[first].to;
        const socklen_t len = to ? to->to_sockaddr(ss) : 0;
        std::uint64_t ignored = 0;  // errors towards local sockets drop the datagram, uncounted
        send_batch(local_out[first].fd, to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len,
                   std::span(local_bytes).subspan(at, run_bytes), local_sizes, local_gso, ignored);
        at += run_bytes;
        first = last;
    }
    local_out.clear();
    local_bytes.clear();
}

void LinkEngine::send_parked() {
    Batch b = std::move(*parked);
    parked.reset();
    const auto r = send_packets(b.bytes, b.sizes, b.to);
    if (!r.full) return;
    b.bytes.erase(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    b.sizes.erase(b.sizes.begin(), b.sizes.begin() + static_cast<std::ptrdiff_t>(r.packets));
    parked = std::move(b);
}

void LinkEngine::quic_output(Instant now) {
    if (!connection) return;
    // The connection still writes one datagram per request; the packets of a turn are handed
    // to the kernel together. What a full socket leaves unsent waits as the one parked batch.
    std::size_t used = 0;
    tx_sizes.clear();
    const auto to = connection->remote();
    const std::size_t quantum = connection->send_quantum();
    while (!parked) {
        const std::size_t n = connection->next_packet(std::span(tx_buffer).subspan(used), now);
        if (n > 0) {
            tx_sizes.push_back(n);
            used += n;
            if (tx_sizes.size() < kBatchPackets && tx_buffer.size() - used >= 2048 &&
                used + n <= quantum)
                continue;
        }
        if (!tx_sizes.empty()) {
            const auto r = send_packets(std::span(tx_buffer.data(), used), tx_sizes, to);
            if (r.full) {
                ++send_blocked;
                Batch b;
                b.bytes.assign(tx_buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes),
                               tx_buffer.begin() + static_cast<std::ptrdiff_t>(used));
                b.sizes.assign(tx_sizes.begin() + static_cast<std::ptrdiff_t>(r.packets),
                               tx_sizes.end());
                b.to = to;
                parked = std::move(b);
            }
            used = 0;
            tx_sizes.clear();
        }
        if (n == 0) break;
    }
}

void LinkEngine::receive_link() {
    for (;;) {
        std::uint8_t buf[65535];
        sockaddr_storage ss{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const auto got = ::recvmsg(socket.fd(), &msg, 0);
        if (got < 0) break;
        if (options.drop_all) continue;
        const auto from =
            SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
        if (!from) continue;
        // With receive offload the kernel hands over several datagrams of one sender at once,
        // each `segment` bytes but the last.
        std::size_t segment = static_cast<std::size_t>(got);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); gro && c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got) || got == 0; at += segment) {
            const std::size_t n = std::min(segment, static_cast<std::size_t>(got) - at);
            handle_datagram(std::span(buf + at, n), *from, Clock::now());
            if (got == 0) break;
        }
    }
}

void LinkEngine::status_line() {
    if (!connection) {
        log(fmt::format("bekleniyor; ICE {}", ice_state_name(ice->state())));
        return;
    }
    const auto s = connection->stats();
    log(
        fmt::format("rtt {} mtu {} kayıp ? | dgram tx {} ({} KB) rx {} ({} KB) büyük {} hata {} "
                    "dolu {} | stream {} | yol {}",
                    duration_text(s.rtt), s.current_mtu, datagrams_sent, datagram_bytes_sent / 1024,
                    datagrams_received, datagram_bytes_received / 1024, datagrams_too_large,
                    send_errors, send_blocked, streams_opened,
                    remote ? "Some(" + remote->to_string() + ")" : std::string("None")));
}

LinkError LinkEngine::run() {
    ice->handle_timeout(Clock::now());
    Instant last_status = Clock::now();
    epoll_event ready[256];
    for (;;) {
        if (stop->load()) {
            if (connection) {
                const auto now = Clock::now();
                connection->close(0, "closed", now);
                quic_output(now);
            }
            return LinkError{LinkError::Kind::Closed, {}};
        }
        Instant now = Clock::now();
        if (!connected_at && now >= deadline) {
            log(fmt::format("bağlantı kurulamadı; ICE {}", ice_state_name(ice->state())));
            return LinkError{LinkError::Kind::NoDirectPath, {}};
        }
        Instant wake = now + milliseconds(100);
        if (auto t = ice->poll_timeout(); t && *t < wake) wake = *t;
        if (connection)
            if (auto t = connection->timeout(); t && *t < wake) wake = *t;
        const int n = wait_until(ready, 256, wake, now);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LinkError{LinkError::Kind::Internal, os_error(errno)};
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t token = ready[i].data.u64;
            const bool readable = ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
            const bool writable = ready[i].events & EPOLLOUT;
            if (token != 0) {
                handle_source(token, readable, writable);
                continue;
            }
            if (writable && parked) send_parked();
            if (!readable) continue;
            receive_link();
        }
        const Instant t2 = Clock::now();
        if (auto t = ice->poll_timeout(); t && *t <= t2) ice->handle_timeout(t2);
        while (auto tx = ice->poll_transmit()) send_udp(tx->bytes, tx->destination);
        while (auto ev = ice->poll_event()) {
            if (ev->kind == IceEvent::Kind::StateChanged) {
                log(fmt::format("ICE durumu: {} ({} ms)", ice_state_name(ev->state),
                                ms_between(created_at, Clock::now())));
                continue;
            }
            log(fmt::format("ICE seçilen yol: {} → {}", ev->local.to_string(),
                            ev->remote.to_string()));
            remote = ev->remote;
            if (is_client && !connection) {
                auto c = QuicConnection::connect(*tls, local_addr, *remote, t2, options.congestion);
                if (c) {
                    log(fmt::format("QUIC bağlanıyor: {}", remote->to_string()));
                    connection = std::move(*c);
                } else {
                    log(fmt::format("QUIC başlatılamadı: {}", c.error()));
                }
            }
        }
        if (connection) {
            if (auto t = connection->timeout(); t && *t <= t2) connection->handle_timeout(t2);
            handle_quic_events();
            quic_output(t2);
            if (!end && connection->drained(Clock::now()))
                end = LinkError{LinkError::Kind::ConnectionLost, "bağlantı kapandı"};
            if (end) {
                report_connection_end();
                connection.reset();
                return *end;
            }
        }
        if (Clock::now() - last_status >= options.status_period) {
            status_line();
            last_status = Clock::now();
        }
    }
}

// ----------------------------------------------------------------------------------------------

void stop_link_handle(LinkHandle& handle) {
    if (handle.stop) handle.stop->store(true);
    if (handle.thread.joinable()) handle.thread.join();
}

tl::expected<LinkHandle, std::string> start_engine(PreparedLink prepared, const Offer& remote,
                                                   EngineOptions options) {
    auto events = std::make_shared<LinkEvents>();
    for (const auto& line : prepared.log_lines) events->send(LinkEvent{LinkEvent::Log{line}});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto engine = link_engine_new(std::move(prepared), remote, events, stop, std::move(options));
    if (!engine) return tl::unexpected(engine.error());
    LinkHandle handle;
    handle.stop = stop;
    handle.events = events;
    try {
        handle.thread = std::thread([e = std::move(*engine)]() mutable {
            set_current_thread_name("pelsar-link");
            const LinkError error = e->run();
            e->report_connection_end();
            e->events->send(LinkEvent{LinkEvent::Ended{error}});
            e->events->close();
            e.reset();
        });
    } catch (const std::system_error& err) {
        return tl::unexpected(std::string(err.what()));
    }
    return handle;
}

EngineProbe::EngineProbe(std::unique_ptr<LinkEngine> engine) : engine_(std::move(engine)) {}
EngineProbe::EngineProbe(EngineProbe&&) noexcept = default;
EngineProbe::~EngineProbe() = default;

tl::expected<EngineProbe, std::string> EngineProbe::server(PreparedLink prepared,
                                                           const Offer& peer) {
    auto engine = link_engine_new(std::move(prepared), peer, std::make_shared<LinkEvents>(),
                                  std::make_shared<std::atomic<bool>>(false), {});
    if (!engine) return tl::unexpected(engine.error());
    return EngineProbe(std::move(*engine));
}

void EngineProbe::receive(std::span<const std::uint8_t> datagram, const SocketAddress& from) {
    const auto now = Clock::now();
    engine_->handle_datagram(datagram, from, now);
    while (engine_->ice->poll_transmit()) {
    }
    while (engine_->ice->poll_event()) {
    }
    if (engine_->connection) {
        engine_->handle_quic_events();
        std::vector<std::uint8_t> out(65535);
        while (engine_->connection->next_packet(out, now) > 0) {
        }
    }
}

}  // namespace pelsar::link
