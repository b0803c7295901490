/*
 * Carries datagrams between local UDP sockets and the link, for both the desktop and the machine
 * role. Outward, a ready socket's token leads to a receive loop, and each payload goes to the
 * connection at once behind a four-byte header. Inward, a link datagram is checked, matched to a
 * socket and queued; it leaves only when `flush` runs. The queue holds bare descriptors, so it has
 * to be flushed before `handle_timeout` closes a flow's socket.
 */
#include "link/udp_forward.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "link/udp_batch.h"

namespace pelsar::link {
namespace {

// Datagrams taken from a local socket in one receive.
constexpr std::size_t kReceiveSlots = 16;

}  // namespace

UdpForwarding::UdpForwarding(LinkContext& context, std::vector<std::uint16_t> ports)
    : context_(context), ports_(std::move(ports)), rx_(kReceiveSlots) {}

tl::expected<void, std::string> UdpForwarding::listen() {
    const IpAddress& ip = context_.role_ip;
    for (const std::uint16_t port : ports_) {
        const SocketAddress at{ip, port};
        UniqueFd fd(
            ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_storage ss;
        const socklen_t len = at.to_sockaddr(ss);
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return tl::unexpected(fmt::format("{}: {}", at.to_string(), os_error(errno)));
        tune_socket_buffers(fd.get());
        const auto token = context_.poller.new_token(TokenOwner::Udp);
        if (!context_.poller.watch(fd.get(), token, false)) return tl::unexpected(os_error(errno));
        sockets_.emplace(token, Socket{Socket::Kind::Local, port, 0, std::move(fd)});
    }
    return {};
}

// A token whose socket `handle_timeout` has already erased finds nothing here, and its event is
// ignored.
void UdpForwarding::handle(std::uint64_t token, bool readable) {
    auto it = sockets_.find(token);
    if (it == sockets_.end() || !readable) return;
    if (it->second.kind == Socket::Kind::Local) {
        receive_local(it->second);
    } else {
        receive_target(it->second);
    }
}

void UdpForwarding::receive_local(Socket& s) {
    const Instant now = Clock::now();
    // The loop runs until a receive comes back short: 40 waiting datagrams take receives of 16, 16
    // and 8, while exactly 32 need a third that finds nothing.
    for (;;) {
        const std::size_t count = rx_.receive(s.fd.get());
        for (std::size_t i = 0; i < count; ++i) {
            const auto from = SocketAddress::from_sockaddr(rx_.from(i), rx_.from_len(i));
            if (!from) continue;
            // A sender beyond the 65,536 live flows of a port is not forwarded.
            const auto id = flows_.open(s.port, *from, now);
            if (id) send_link_datagram(s.port, *id, rx_.data(i));
        }
        if (count < rx_.slots()) return;  // the socket had no more
    }
}

// One touch covers the whole wake-up, so replies keep a flow alive even when the desktop side
// sends nothing.
void UdpForwarding::receive_target(Socket& s) {
    flows_.touch({s.port, s.flow}, Clock::now());
    for (;;) {
        const std::size_t count = rx_.receive(s.fd.get());
        for (std::size_t i = 0; i < count; ++i) send_link_datagram(s.port, s.flow, rx_.data(i));
        if (count < rx_.slots()) return;
    }
}

void UdpForwarding::send_link_datagram(std::uint16_t port, std::uint16_t flow,
                                       std::span<const std::uint8_t> payload) {
    auto& connection = context_.connection;
    if (!connection) return;
    // Port 5353 and flow 2 become the bytes 14 E9 00 02.
    std::vector<std::uint8_t> d{
        static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
        static_cast<std::uint8_t>(flow >> 8), static_cast<std::uint8_t>(flow)};
    d.insert(d.end(), payload.begin(), payload.end());
    // The limit covers the header too: at a maximum of 1200, the largest payload is 1196. A larger
    // datagram is dropped, not split.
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

// `flush` finds each payload by adding up sizes, so bytes and entries must be appended together
// and in the same order.
void UdpForwarding::queue_local(int fd, const std::optional<SocketAddress>& to,
                                std::span<const std::uint8_t> payload) {
    local_bytes_.insert(local_bytes_.end(), payload.begin(), payload.end());
    local_out_.push_back(LocalOut{fd, to, payload.size()});
}

void UdpForwarding::datagram(std::span<const std::uint8_t> data, Instant now) {
    if (data.size() < 4) return;
    ++datagrams_received;
    datagram_bytes_received += data.size() - 4;
    const std::uint16_t port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const std::uint16_t id = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return;
    const auto payload = data.subspan(4);
    if (context_.is_client) {
        // The lookup comes before the touch, since touching an unknown flow would create one
        // without a sender and occupy its id.
        const auto* src = flows_.sender({port, id});
        if (!src) return;
        flows_.touch({port, id}, now);
        // Replies leave through the listening socket, so the local sender sees them come from the
        // port it wrote to.
        for (auto& [token, s] : sockets_) {
            if (s.kind != Socket::Kind::Local || s.port != port) continue;
            queue_local(s.fd.get(), *src, payload);
            break;
        }
        return;
    }
    // If the socket cannot be set up below, the flow stays live without one and its next datagram
    // tries again.
    flows_.touch({port, id}, now);
    auto t = target_sockets_.find({port, id});
    if (t == target_sockets_.end()) {
        const IpAddress& ip = context_.role_ip;
        UniqueFd fd(::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss;
        // Port 0 lets the kernel pick a separate port for each flow, so the target's replies come
        // back to the right socket.
        socklen_t len = SocketAddress{ip, 0}.to_sockaddr(ss);
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        len = SocketAddress{ip, port}.to_sockaddr(ss);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        set_nonblocking(fd.get());
        tune_socket_buffers(fd.get());
        const auto token = context_.poller.new_token(TokenOwner::Udp);
        if (!context_.poller.watch(fd.get(), token, false)) return;
        sockets_.emplace(token, Socket{Socket::Kind::Target, port, id, std::move(fd)});
        t = target_sockets_.emplace(std::pair{port, id}, token).first;
    }
    auto s = sockets_.find(t->second);
    if (s != sockets_.end()) queue_local(s->second.fd.get(), std::nullopt, payload);
}

// Sweeps are at least 30 seconds apart. With sweeps at exactly that pace, a flow last used one
// second after a sweep is 119 seconds quiet at the fourth one after it and stays, then goes at the
// fifth, after 149.
void UdpForwarding::handle_timeout(Instant now) {
    const auto due = flows_.timeout();
    if (!due || *due > now) return;
    // A gone flow's socket towards the target closes with it (machine side).
    for (const auto& flow : flows_.expire(now)) {
        const auto t = target_sockets_.find(flow);
        if (t == target_sockets_.end()) continue;
        if (auto s = sockets_.find(t->second); s != sockets_.end()) {
            // The erase closes the descriptor, so the poller has to let go of it first.
            context_.poller.unwatch(s->second.fd.get());
            sockets_.erase(s);
        }
        target_sockets_.erase(t);
    }
}

void UdpForwarding::flush() {
    std::size_t at = 0, first = 0;
    while (first < local_out_.size()) {
        // One run per socket and destination, in the order the datagrams came.
        std::size_t last = first + 1, run_bytes = local_out_[first].size;
        // Only neighbours are joined: entries for A, A, B, A make three runs.
        while (last < local_out_.size() && local_out_[last].fd == local_out_[first].fd &&
               local_out_[last].to == local_out_[first].to) {
            run_bytes += local_out_[last].size;
            ++last;
        }
        local_sizes_.clear();
        for (std::size_t i = first; i < last; ++i) local_sizes_.push_back(local_out_[i].size);
        sockaddr_storage ss;
        const auto& to = local_out_[first].to;
        const socklen_t len = to ? to->to_sockaddr(ss) : 0;
        std::uint64_t ignored = 0;  // errors towards local sockets drop the datagram, uncounted
        // The result is not read and `at` moves past the whole run, so what a full socket did not
        // take is dropped. The local sockets share one offload flag: a refusal on one turns it off
        // for the others too.
        send_batch(local_out_[first].fd, to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len,
                   std::span(local_bytes_).subspan(at, run_bytes), local_sizes_, local_gso_,
                   ignored);
        at += run_bytes;
        first = last;
    }
    local_out_.clear();
    local_bytes_.clear();
}

}  // namespace pelsar::link
