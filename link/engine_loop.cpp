/*
 * Drives one link from its first connectivity check to its end on the calling thread. A datagram
 * from the link socket goes first to ICE, then to the QUIC connection that owns it, and otherwise
 * may open one; a path nominated by ICE makes the client side connect. Connection events pass to
 * the TCP and UDP forwarding, and quic.output() comes after them in the same turn. The parts share
 * `context`, above all its connection, and `tls` must be set before a path is nominated or a
 * connection accepted, since both dereference it. A connection's end is first noted in `end`, then
 * returned by run() after a last output.
 */
#include "link/engine_loop.h"

#include <fmt/format.h>

#include <cerrno>

namespace pelsar::link {

using std::chrono::milliseconds;

// Members are built in the order the class declares them, so `socket` and `options` exist before
// `quic` takes them. `prepared` is partly moved from here; its config is still read afterwards.
LinkEngine::LinkEngine(PreparedLink& prepared, std::shared_ptr<LinkEvents> events,
                       std::shared_ptr<LinkStop> stop_flag, EngineOptions engine_options,
                       Instant created)
    : options(std::move(engine_options)),
      socket(std::move(prepared.socket)),
      local_addr(prepared.local_addr),
      created_at(created),
      deadline(created + prepared.config.connect_timeout),
      stop(std::move(stop_flag)),
      ice(std::move(prepared.ice), created),
      quic(socket.get(), options),
      tcp(context, prepared.config.tcp_ports),
      udp(context, prepared.config.udp_ports) {
    // `tcp` and `udp` were built from `context` before these fields were filled, so their
    // constructors cannot rely on the events, the role or the role's address.
    context.events = std::move(events);
    context.is_client = prepared.config.role.kind == LinkRole::Kind::Client;
    context.role_ip = prepared.config.role.ip;
}

// Needs the connection still in place for its statistics, so run() calls it before the reset. The
// uptime is 0 when the handshake never finished.
void LinkEngine::report_connection_end() {
    const auto& connection = context.connection;
    if (!connection) return;
    const auto s = connection->stats();
    const long long up =
        connected_at
            ? std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *connected_at).count()
            : 0;
    // ngtcp2 0.12 does not count congestion events, losses or path-MTU probes: "?".
    context.log(fmt::format(
        "bağlantı sonu: {} sn ayakta; PathStats {{ rtt: {}, min_rtt: {}, cwnd: {}, "
        "congestion_events: ?, lost_packets: ?, lost_bytes: ?, sent_packets: {}, "
        "sent_plpmtud_probes: ?, lost_plpmtud_probes: ?, black_holes_detected: ?, "
        "current_mtu: {} }}",
        up, duration_text(s.rtt), duration_text(s.min_rtt), s.cwnd, s.sent_packets, s.current_mtu));
}

void LinkEngine::handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                                 Instant now) {
    // ICE and QUIC share one socket, so ICE gets the first look and answers true for what it
    // consumed.
    if (ice.receive(bytes, from, local_addr, now)) return;
    auto& connection = context.connection;
    if (connection && connection->owns(bytes)) {
        connection->receive(bytes, from, now);
        return;
    }
    if (connection || context.is_client) return;  // refused: no stateless answer in ngtcp2 0.12
    // Reached on the machine's side while it has no connection. The first datagram goes into
    // accept() itself and is not passed to receive() again. A refusal leaves the connection empty,
    // so a later datagram can still open one.
    auto accepted = QuicConnection::accept(*tls, local_addr, from, bytes, now, options.congestion,
                                           options.datagram_frame_limit);
    if (!accepted) {
        context.log(fmt::format("QUIC reddedildi: {}", accepted.error()));
        return;
    }
    context.log(fmt::format("QUIC bağlantısı kabul edildi: {}", from.to_string()));
    connection = std::move(*accepted);
}

// The caller must have checked that a connection exists. Events are drained until none is left,
// and the UDP side is flushed once for the whole batch instead of once per datagram.
void LinkEngine::handle_quic_events() {
    const Instant now = Clock::now();
    while (auto e = context.connection->poll_event()) handle_quic_event(*e, now);
    udp.flush();
}

void LinkEngine::handle_quic_event(QuicEvent& e, Instant now) {
    auto& connection = context.connection;
    switch (e.kind) {
        case QuicEvent::Kind::Established:
            // Setting this also switches off the connect deadline in run() and makes a later loss
            // count as ConnectionLost.
            connected_at = Clock::now();
            context.log(fmt::format("QUIC bağlandı ({} ms, rtt {})",
                                    ms_between(created_at, *connected_at),
                                    duration_text(connection->rtt())));
            context.events->send(
                LinkEvent{LinkEvent::Connected{connection->remote(), connection->rtt()}});
            break;
        case QuicEvent::Kind::Lost:
            context.log(fmt::format("QUIC bağlantısı koptu: {}", e.reason));
            // The same event means two things: before Established the handshake failed, after it a
            // working link broke. The connection is not reset here because handle_quic_events() is
            // still polling it; run() does that once `end` is set.
            if (connected_at) {
                end = LinkError{LinkError::Kind::ConnectionLost, e.reason};
            } else {
                end = LinkError{LinkError::Kind::HandshakeRejected, e.reason};
            }
            break;
        case QuicEvent::Kind::StreamOpened:
            tcp.stream_opened(e.stream);
            break;
        case QuicEvent::Kind::StreamReadable:
            tcp.stream_readable(e.stream);
            break;
        case QuicEvent::Kind::StreamWritable:
            tcp.stream_writable(e.stream);
            break;
        case QuicEvent::Kind::StreamFinished:
            tcp.stream_finished(e.stream);
            break;
        case QuicEvent::Kind::StreamStopped:
            tcp.stream_stopped(e.stream, e.code);
            break;
        case QuicEvent::Kind::Datagram:
            udp.datagram(e.data, now);
            break;
    }
}

// Can be called again when ICE selects a better pair. That updates `remote`, but an existing
// connection is left as it is. If connect() fails, the connection stays empty and a later
// nomination tries again, until the deadline ends the run.
void LinkEngine::path_nominated(const SocketAddress& path, Instant now) {
    remote = path;
    if (!context.is_client || context.connection) return;
    auto c = QuicConnection::connect(*tls, local_addr, path, now, options.congestion,
                                     options.datagram_frame_limit);
    if (c) {
        context.log(fmt::format("QUIC bağlanıyor: {}", path.to_string()));
        context.connection = std::move(*c);
    } else {
        context.log(fmt::format("QUIC başlatılamadı: {}", c.error()));
    }
}

void LinkEngine::status_line() {
    const auto& connection = context.connection;
    if (!connection) {
        context.log(fmt::format("bekleniyor; ICE {}", ice_state_name(ice.agent().state())));
        return;
    }
    // The KB figures are whole-number divisions: 1535 bytes show as 1 KB. The error count adds
    // those of the link socket and of the UDP forwarding.
    const auto s = connection->stats();
    context.log(fmt::format(
        "rtt {} mtu {} kayıp ? | dgram tx {} ({} KB) rx {} ({} KB) büyük {} hata {} "
        "dolu {} | stream {} | yol {}",
        duration_text(s.rtt), s.current_mtu, udp.datagrams_sent, udp.datagram_bytes_sent / 1024,
        udp.datagrams_received, udp.datagram_bytes_received / 1024, udp.datagrams_too_large,
        quic.send_errors + udp.send_errors, quic.send_blocked, tcp.streams_opened,
        remote ? "Some(" + remote->to_string() + ")" : std::string("None")));
}

LinkError LinkEngine::run() {
    // Starts the agent: before this first call it keeps its state at New and has no time set for
    // its first check.
    ice.agent().handle_timeout(Clock::now());
    Instant last_status = Clock::now();
    epoll_event ready[256];
    bool watching_room = false;
    const QuicPump::Handler datagram = [this](std::span<const std::uint8_t> bytes,
                                              const SocketAddress& from,
                                              Instant now) { handle_datagram(bytes, from, now); };
    for (;;) {
        if (options.turns) ++*options.turns;
        // A reference, not a copy: a connection accepted or begun later in this turn is seen by
        // the code below the wait.
        auto& connection = context.connection;
        // Checked before the deadline, so a stop that coincides with it is answered as Closed. The
        // close is written out at once because no later turn will send it.
        if (stop->load()) {
            if (connection) {
                const auto now = Clock::now();
                connection->close(0, "closed", now);
                quic.output(*connection, now);
            }
            return LinkError{LinkError::Kind::Closed, {}};
        }
        Instant now = Clock::now();
        if (!connected_at && now >= deadline) {
            context.log(
                fmt::format("bağlantı kurulamadı; ICE {}", ice_state_name(ice.agent().state())));
            return LinkError{LinkError::Kind::NoDirectPath, {}};
        }
        // The link socket reports room only while a batch waits for it: a UDP socket reports
        // room again after every datagram it sent, which would cost a turn each.
        if (quic.parked() != watching_room) {
            // Remembered so that the poller is changed on a transition and not on every turn.
            watching_room = quic.parked();
            context.poller.rewatch(socket.get(), 0, watching_room);
        }
        // The wait lasts until the next thing due: a timer, the deadline or the status line; a
        // stop wakes it through its descriptor.
        Instant wake = last_status + options.status_period;
        if (!connected_at && deadline < wake) wake = deadline;
        // Without a stop descriptor nothing wakes the wait, so the flag is looked at about every
        // 100 ms.
        if (stop->fd() < 0 && now + milliseconds(100) < wake) wake = now + milliseconds(100);
        if (auto t = ice.timeout(); t && *t < wake) wake = *t;
        if (auto t = tcp.timeout(); t && *t < wake) wake = *t;
        if (auto t = udp.timeout(); t && *t < wake) wake = *t;
        if (connection)
            if (auto t = connection->timeout(); t && *t < wake) wake = *t;
        const int n = context.poller.wait_until(ready, 256, wake, now);
        if (n < 0) {
            // A signal is no failure; the new turn rereads the stop flag and works out the wait
            // afresh.
            if (errno == EINTR) continue;
            return LinkError{LinkError::Kind::Internal, os_error(errno)};
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t token = ready[i].data.u64;
            // epoll reports EPOLLHUP and EPOLLERR unasked. Counting them as readable lets the
            // owner meet the error or end of stream when it reads.
            const bool readable = ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
            const bool writable = ready[i].events & EPOLLOUT;
            switch (Poller::owner(token)) {
                case TokenOwner::Tcp:
                    tcp.handle(token, readable, writable);
                    break;
                case TokenOwner::Udp:
                    udp.handle(token, readable);
                    break;
                case TokenOwner::Stop:
                    break;  // the next turn ends the run
                case TokenOwner::Link:
                    // The parked batch gets its chance before new datagrams are read.
                    if (writable) quic.writable();
                    if (readable) quic.receive(datagram);
                    break;
            }
        }
        // The time is taken again because the wait and the handlers above have used some up;
        // timers that fell due meanwhile fire in this turn.
        const Instant t2 = Clock::now();
        tcp.handle_timeout(t2);
        udp.handle_timeout(t2);
        // Runs before the connection block, so a connection begun on a newly nominated path sends
        // its first packets in this same turn.
        ice.turn(quic, context, t2, [&](const SocketAddress& path) { path_nominated(path, t2); });
        if (connection) {
            if (auto t = connection->timeout(); t && *t <= t2) connection->handle_timeout(t2);
            handle_quic_events();
            // Comes after the events, so what the forwarding queued in answer goes out now, and
            // before the check of `end`, so a lost connection can still send its last packets.
            quic.output(*connection, t2);
            // The `!end` keeps the more exact reason already noted by a Lost event.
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

}  // namespace pelsar::link
