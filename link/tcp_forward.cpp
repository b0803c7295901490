#include "link/tcp_forward.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "link/engine.h"

namespace pelsar::link {
namespace {

// The most one read from a local connection takes; it goes to the stream as it is.
constexpr std::size_t kReadChunk = 65536;
// A read that fills less than this share of its chunk is copied into one of its own size, so a
// stream's buffer is not held up by mostly empty chunks.
constexpr std::size_t kShrinkBelow = kReadChunk / 4;
constexpr auto kConnectTimeout = std::chrono::seconds(2);

}  // namespace

TcpForwarding::TcpForwarding(LinkContext& context, std::vector<std::uint16_t> ports)
    : context_(context), ports_(std::move(ports)) {}

tl::expected<void, std::string> TcpForwarding::listen() {
    const IpAddress& ip = context_.role_ip;
    for (const std::uint16_t port : ports_) {
        const SocketAddress at{ip, port};
        UniqueFd fd(
            ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int one = 1;
        // Re-preparing a machine binds while old connections still sit in TIME_WAIT.
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss;
        const socklen_t len = at.to_sockaddr(ss);
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(fd.get(), 64) != 0)
            return tl::unexpected(fmt::format("{}: {}", at.to_string(), os_error(errno)));
        const auto token = context_.poller.new_token(TokenOwner::Tcp);
        if (!context_.poller.watch(fd.get(), token, false)) return tl::unexpected(os_error(errno));
        listeners_.emplace(token, Listener{port, std::move(fd)});
    }
    return {};
}

void TcpForwarding::handle(std::uint64_t token, bool readable, bool writable) {
    if (auto l = listeners_.find(token); l != listeners_.end()) {
        if (readable) accept_local(l->second);
        return;
    }
    const auto f = flow_tokens_.find(token);
    if (f == flow_tokens_.end()) return;
    const std::int64_t stream = f->second;
    if (const auto it = flows_.find(stream); it != flows_.end() && it->second.connecting) {
        finish_connect(stream, writable);
        return;
    }
    if (writable) flush_to_local(stream);
    if (readable && context_.connection) pump_to_peer(stream);
}

void TcpForwarding::accept_local(Listener& listener) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        UniqueFd fd(::accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) return;
        const auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        auto& connection = context_.connection;
        if (!connection || !connection->established()) {
            context_.log(fmt::format("{} → {}: QUIC henüz yok, bağlantı reddedildi",
                                     peer ? peer->to_string() : "?", listener.port));
            continue;
        }
        auto stream = connection->open_stream();
        if (!stream) {
            context_.log("stream açılamadı (sınır)");
            continue;
        }
        ++streams_opened;
        const auto token = context_.poller.new_token(TokenOwner::Tcp);
        set_nodelay(fd.get());
        context_.poller.watch(fd.get(), token, true);
        Flow flow;
        flow.to_peer = {static_cast<std::uint8_t>(listener.port >> 8),
                        static_cast<std::uint8_t>(listener.port)};
        flow.socket = std::move(fd);
        flow.token = token;
        flow.port = listener.port;
        flow_tokens_.emplace(token, *stream);
        flows_.emplace(*stream, std::move(flow));
        flush_to_peer(*stream);
        pump_to_peer(*stream);
    }
}

void TcpForwarding::flush_to_peer(std::int64_t stream) {
    auto it = flows_.find(stream);
    if (it == flows_.end() || !context_.connection) return;
    auto& f = it->second;
    while (!f.to_peer.empty()) {
        const std::size_t n = context_.connection->stream_write(stream, f.to_peer);
        if (n == 0) break;
        f.to_peer.erase(f.to_peer.begin(), f.to_peer.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// Reads the local connection only while the stream has room: what is read goes to the stream in
// the buffer it was read into. Without room the stream reports when it has some again (the
// socket's readiness is edge-triggered, so it is read again then).
void TcpForwarding::pump_to_peer(std::int64_t stream) {
    auto& connection = context_.connection;
    for (;;) {
        auto it = flows_.find(stream);
        if (it == flows_.end() || !connection) return;
        auto& f = it->second;
        if (!f.to_peer.empty() || f.local_done || f.socket.get() < 0 || f.connecting) return;
        const std::size_t room = std::min(connection->stream_room(stream), kReadChunk);
        if (room == 0) return;
        std::vector<std::uint8_t> chunk(room);
        const auto n = ::recv(f.socket.get(), chunk.data(), chunk.size(), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            connection->stream_reset(stream, kStreamLocalBroken);
            close_flow(stream);
            return;
        }
        if (n == 0) {
            f.local_done = true;
            connection->stream_finish(stream);
            return;
        }
        const auto got = static_cast<std::size_t>(n);
        if (got < kShrinkBelow) {
            chunk = std::vector(chunk.begin(), chunk.begin() + n);
        } else {
            chunk.resize(got);
        }
        // A short read does not mean the socket is drained: the end may already wait behind it,
        // and no further edge would report it.
        connection->stream_give(stream, std::move(chunk));
    }
}

void TcpForwarding::flush_to_local(std::int64_t stream) {
    auto it = flows_.find(stream);
    if (it == flows_.end()) return;
    auto& f = it->second;
    if (f.connecting) return;
    while (f.socket.get() >= 0 && f.to_local_at < f.to_local.size()) {
        const auto n = ::send(f.socket.get(), f.to_local.data() + f.to_local_at,
                              f.to_local.size() - f.to_local_at, MSG_NOSIGNAL);
        if (n <= 0) break;
        f.to_local_at += static_cast<std::size_t>(n);
        // Credit follows what the local side took, so a slow reader slows the machine.
        if (context_.connection)
            context_.connection->stream_consumed(stream, static_cast<std::size_t>(n));
    }
    if (f.to_local_at == f.to_local.size()) {
        f.to_local.clear();
        f.to_local_at = 0;
    }
    // The peer's end is passed on once everything before it has been written.
    if (f.to_local.empty() && f.peer_done && !f.local_shut && f.socket.get() >= 0) {
        ::shutdown(f.socket.get(), SHUT_WR);
        f.local_shut = true;
    }
    if (f.to_local.empty() && f.stream_closed) close_flow(stream);
}

void TcpForwarding::close_flow(std::int64_t stream) {
    auto it = flows_.find(stream);
    if (it != flows_.end()) {
        connecting_ -= it->second.connecting;
        if (it->second.socket.get() >= 0) context_.poller.unwatch(it->second.socket.get());
        flow_tokens_.erase(it->second.token);
        flows_.erase(it);
    }
    headers_.erase(stream);
}

void TcpForwarding::forward_stream(std::int64_t stream) {
    auto& connection = context_.connection;
    if (!connection) return;
    if (auto it = flows_.find(stream); it != flows_.end()) {
        // Read straight into the flow's buffer: once that is written out the two swap, so the
        // stream keeps a buffer of the size its turns need and nothing is copied twice.
        auto& f = it->second;
        bool ended = false;
        connection->stream_read(stream, f.to_local, ended);
        if (ended) f.peer_done = true;
        flush_to_local(stream);
        return;
    }
    std::vector<std::uint8_t> buffer;
    bool ended = false;
    connection->stream_read(stream, buffer, ended);
    const std::size_t read = buffer.size();
    if (auto h = headers_.find(stream); h != headers_.end()) {
        const std::size_t before = h->second.size();
        h->second.insert(h->second.end(), buffer.begin(), buffer.end());
        if (h->second.size() < 2) {
            connection->stream_consumed(stream, read);
            return;
        }
        connection->stream_consumed(stream, 2 - before);  // the rest is credited as it is written
        const std::uint16_t port = static_cast<std::uint16_t>((h->second[0] << 8) | h->second[1]);
        buffer.assign(h->second.begin() + 2, h->second.end());
        headers_.erase(h);
        if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) {
            context_.log(fmt::format("eşleme dışı porta stream reddedildi: {}", port));
            connection->stream_stop_and_reset(stream, kStreamPortNotForwarded);
            return;
        }
        // The connect finishes from the loop: a slow target holds up no other flow. Until then
        // the stream's bytes wait in the flow.
        const IpAddress& ip = context_.role_ip;
        const SocketAddress target{ip, port};
        UniqueFd fd(
            ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_storage ss;
        const socklen_t len = target.to_sockaddr(ss);
        bool pending = false;
        if (fd.get() < 0) {
            refuse_target(stream, port, errno);
            return;
        }
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            if (errno != EINPROGRESS) {
                refuse_target(stream, port, errno);
                return;
            }
            pending = true;
        }
        const auto token = context_.poller.new_token(TokenOwner::Tcp);
        context_.poller.watch(fd.get(), token, true);
        Flow flow;
        flow.socket = std::move(fd);
        flow.token = token;
        flow.port = port;
        flow.connecting = pending;
        flow.connect_deadline = Clock::now() + kConnectTimeout;
        connecting_ += pending;
        flow_tokens_.emplace(token, stream);
        flows_.emplace(stream, std::move(flow));
        if (!pending) target_connected(stream);
    }
    auto it = flows_.find(stream);
    if (it == flows_.end()) return;
    auto& to_local = it->second.to_local;
    if (to_local.empty()) {
        to_local.swap(buffer);
    } else {
        to_local.insert(to_local.end(), buffer.begin(), buffer.end());
    }
    if (ended) it->second.peer_done = true;
    flush_to_local(stream);
}

void TcpForwarding::refuse_target(std::int64_t stream, std::uint16_t port, int err) {
    const std::string text = os_error(err);
    context_.log(fmt::format("{} portuna bağlanılamadı: {}", port, text));
    if (context_.connection)
        context_.connection->stream_stop_and_reset(stream, kStreamTargetUnreachable);
    context_.events->send(LinkEvent{LinkEvent::TargetUnreachable{port, text}});
    close_flow(stream);
}

void TcpForwarding::finish_connect(std::int64_t stream, bool writable) {
    auto& f = flows_.at(stream);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(f.socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        refuse_target(stream, f.port, err);
        return;
    }
    if (!writable) return;
    f.connecting = false;
    --connecting_;
    target_connected(stream);
}

void TcpForwarding::target_connected(std::int64_t stream) {
    set_nodelay(flows_.at(stream).socket.get());
    ++streams_opened;
    flush_to_local(stream);
    pump_to_peer(stream);
}

std::optional<Instant> TcpForwarding::timeout() const {
    if (connecting_ == 0) return std::nullopt;
    std::optional<Instant> first;
    for (const auto& [stream, f] : flows_)
        if (f.connecting && (!first || f.connect_deadline < *first)) first = f.connect_deadline;
    return first;
}

void TcpForwarding::handle_timeout(Instant now) {
    if (connecting_ == 0) return;
    std::vector<std::pair<std::int64_t, std::uint16_t>> late;
    for (const auto& [stream, f] : flows_)
        if (f.connecting && f.connect_deadline <= now) late.emplace_back(stream, f.port);
    for (const auto& [stream, port] : late) refuse_target(stream, port, ETIMEDOUT);
}

void TcpForwarding::stream_opened(std::int64_t stream) {
    auto& connection = context_.connection;
    if ((stream & 0x2) != 0) {  // unidirectional
        connection->stream_stop(stream, kStreamRefused);
    } else if (context_.is_client) {
        context_.log(fmt::format("makinenin açtığı stream reddedildi ({})", stream));
        connection->stream_stop_and_reset(stream, kStreamRefused);
    } else {
        headers_[stream] = {};
        forward_stream(stream);
    }
}

void TcpForwarding::stream_readable(std::int64_t stream) {
    forward_stream(stream);
}

void TcpForwarding::stream_writable(std::int64_t stream) {
    flush_to_peer(stream);
    pump_to_peer(stream);
}

void TcpForwarding::stream_finished(std::int64_t stream) {
    // The stream closes cleanly once both directions are done on the link (ours acknowledged,
    // the peer's received); the flow ends when the rest reached the local side, so a reply after
    // a local half-close is not cut off.
    const auto it = flows_.find(stream);
    if (it == flows_.end()) {
        headers_.erase(stream);
        return;
    }
    it->second.stream_closed = true;
    flush_to_local(stream);
}

void TcpForwarding::stream_stopped(std::int64_t stream, std::uint64_t code) {
    const auto it = flows_.find(stream);
    if (code == kStreamTargetUnreachable && it != flows_.end())
        context_.events->send(
            LinkEvent{LinkEvent::TargetUnreachable{it->second.port, "makine hedefe bağlanamadı"}});
    close_flow(stream);
}

}  // namespace pelsar::link
