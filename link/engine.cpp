/*
 * Builds a link engine from local preparation and the peer's offer, runs it on its own thread and
 * connects it to its owner. Events flow out through the LinkEvents queue, while LinkStop carries
 * the stop request in as a flag plus a file descriptor that wakes the poller. Set-up happens on
 * the caller's thread, so its failures come back as return values; after that the engine belongs
 * to the thread, which ends by sending Ended and closing the queue. EngineProbe drives the same
 * engine without a thread, one step per call.
 */
#include "link/engine.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/thread.h"
#include "link/engine_loop.h"

namespace pelsar::link {
namespace {

std::string port_list(const std::vector<std::uint16_t>& ports) {
    return fmt::format("[{}]", fmt::join(ports, ", "));
}

}  // namespace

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

// Events sent after close are dropped, so a late sender needs no check of its own.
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

// Queued events come out before Closed is reported, so the final ones are not lost when the sender
// closes at once. An event already waiting is also returned when the deadline has passed. out is
// written only when the result is Event.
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

namespace {

tl::expected<std::unique_ptr<LinkEngine>, std::string> link_engine_new(
    PreparedLink prepared, const Offer& peer, std::shared_ptr<LinkEvents> events,
    std::shared_ptr<LinkStop> stop, EngineOptions options) {
    const Instant created_at = Clock::now();
    // The pin is later compared character by character with lower-case hexadecimal text, so
    // upper-case digits or another length could never match. Refusing them here gives a clear
    // error before any handshake.
    const bool fingerprint_ok =
        peer.fingerprint.size() == 64 &&
        std::all_of(peer.fingerprint.begin(), peer.fingerprint.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!fingerprint_ok) return tl::unexpected(std::string("karşı tarafın parmak izi geçersiz"));
    auto e = std::make_unique<LinkEngine>(prepared, std::move(events), std::move(stop),
                                          std::move(options), created_at);
    LinkContext& context = e->context;
    e->ice.agent().set_remote_credentials(peer.ufrag, peer.pass);
    for (const auto& line : peer.candidates) {
        auto c = parse_candidate_line(line);
        if (!c) {
            // A candidate that cannot be read, or is a relay, is logged and skipped; the remaining
            // ones can still produce a path.
            context.log(fmt::format("aday ayrıştırılamadı ({}): {}", line, c.error()));
        } else if (c->type == CandidateType::Relay) {
            context.log(fmt::format("relay adayı yok sayıldı: {}", line));
        } else {
            e->ice.agent().add_remote_candidate(*c);
        }
    }
    // present_instead, when set, replaces the prepared certificate in the TLS set-up.
    const LinkCertificate& own =
        e->options.present_instead ? *e->options.present_instead : prepared.certificate;
    auto tls = context.is_client ? link_client_tls_config(own, peer.fingerprint)
                                 : link_server_tls_config(own, peer.fingerprint);
    if (!tls) return tl::unexpected(tls.error());
    e->tls = std::move(*tls);
    set_nonblocking(e->socket.get());
    const auto [snd, rcv] = tune_socket_buffers(e->socket.get());
    // The poller must be open before descriptors are registered. The engine's socket takes the
    // fixed token 0, while the stop descriptor gets a token allocated for TokenOwner::Stop.
    if (auto r = context.poller.open(); !r) return tl::unexpected(r.error());
    if (!context.poller.watch(e->socket.get(), 0, false)) return tl::unexpected(os_error(errno));
    // Without a valid descriptor the engine is still built, and a stop request then consists of
    // the flag alone.
    if (e->stop->fd() >= 0 &&
        !context.poller.watch(e->stop->fd(), context.poller.new_token(TokenOwner::Stop), false))
        return tl::unexpected(os_error(errno));
    context.log(fmt::format("soket tamponu: gönderme {} B, alma {} B; karşı tarafın {} adayı", snd,
                            rcv, peer.candidates.size()));
    // The client listens before the engine is returned, so a port that cannot be opened fails the
    // start instead of ending a running link.
    if (context.is_client) {
        if (auto r = e->tcp.listen(); !r) return tl::unexpected(r.error());
        if (auto r = e->udp.listen(); !r) return tl::unexpected(r.error());
        context.log(fmt::format("{} üzerinde TCP {} ve UDP {} dinleniyor",
                                context.role_ip.to_string(), port_list(e->tcp.ports()),
                                port_list(e->udp.ports())));
    }
    return e;
}

}  // namespace

// ----------------------------------------------------------------------------------------------

LinkStop::LinkStop() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The flag is set before the descriptor is written, so a thread woken by the descriptor already
// finds it true. The eventfd is non-blocking, so a full counter makes the write fail rather than
// hang. Storing false resets the flag but does not drain the descriptor.
void LinkStop::store(bool stop) {
    flag_.store(stop);
    if (stop && fd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n =
            ::write(fd_.get(), &one, sizeof one);  // full: already woken
    }
}

// The request must precede the join, which waits for the engine's thread to finish. A second call
// finds the thread no longer joinable and returns. It must not run on the engine's own thread,
// which cannot join itself.
void stop_link_handle(LinkHandle& handle) {
    if (handle.stop) handle.stop->store(true);
    if (handle.thread.joinable()) handle.thread.join();
}

tl::expected<LinkHandle, std::string> start_engine(PreparedLink prepared, const Offer& remote,
                                                   EngineOptions options) {
    auto events = std::make_shared<LinkEvents>();
    // Sent before prepared is moved away, and before the engine exists, so the preparation's log
    // lines come first in the queue.
    for (const auto& line : prepared.log_lines) events->send(LinkEvent{LinkEvent::Log{line}});
    auto stop = std::make_shared<LinkStop>();
    auto engine = link_engine_new(std::move(prepared), remote, events, stop, std::move(options));
    if (!engine) return tl::unexpected(engine.error());
    LinkHandle handle;
    handle.stop = stop;
    handle.events = events;
    try {
        // Shared only so the body can be a std::function; the thread is its one owner.
        handle.thread = start_named_thread(
            "pelsar-link", [e = std::shared_ptr<LinkEngine>(std::move(*engine))]() mutable {
                // The order matters to the receiver: the connection's end is reported first, then
                // Ended, and closing the queue makes Ended the last event it can get.
                const LinkError error = e->run();
                e->report_connection_end();
                e->context.events->send(LinkEvent{LinkEvent::Ended{error}});
                e->context.events->close();
                // Destroys the engine on this thread before the body returns, so it is gone once a
                // join completes. Resetting the captured pointer is why the lambda is mutable.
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
                                  std::make_shared<LinkStop>(), {});
    if (!engine) return tl::unexpected(engine.error());
    return EngineProbe(std::move(*engine));
}

tl::expected<EngineProbe, std::string> EngineProbe::client(PreparedLink prepared, const Offer& peer,
                                                           const SocketAddress& machine) {
    auto engine = link_engine_new(std::move(prepared), peer, std::make_shared<LinkEvents>(),
                                  std::make_shared<LinkStop>(), {});
    if (!engine) return tl::unexpected(engine.error());
    EngineProbe probe(std::move(*engine));
    const auto now = Clock::now();
    // Runs the ICE timers once and then nominates machine directly, so the client moves on without
    // waiting for connectivity checks to succeed. The final drain handles what these two steps
    // queued.
    probe.engine_->ice.agent().handle_timeout(now);
    probe.engine_->path_nominated(machine, now);
    probe.drain(now);
    return probe;
}

void EngineProbe::receive(std::span<const std::uint8_t> datagram, const SocketAddress& from) {
    const auto now = Clock::now();
    engine_->handle_datagram(datagram, from, now);
    drain(now);
}

// Empties the engine's output queues without sending what it takes from them. Transaction ids of
// STUN binding requests are kept in checks_; other datagrams, ICE events and QUIC packets are
// discarded. Pending QUIC events are handled before packets are pulled, and the 65535-byte buffer
// is as large as a UDP length field can express.
void EngineProbe::drain(Instant now) {
    IceAgent& ice = engine_->ice.agent();
    while (auto tx = ice.poll_transmit()) {
        auto m = stun::parse(tx->bytes);
        if (m && m->type == stun::kBindingRequest) checks_.push_back(m->transaction);
    }
    while (ice.poll_event()) {
    }
    if (auto& connection = engine_->context.connection) {
        engine_->handle_quic_events();
        std::vector<std::uint8_t> out(65535);
        while (connection->next_packet(out, now) > 0) {
        }
    }
}

std::vector<std::uint8_t> EngineProbe::connection_id() const {
    // Before a connection exists the result is an empty id.
    const auto& connection = engine_->context.connection;
    return connection ? connection->source_id() : std::vector<std::uint8_t>{};
}

}  // namespace pelsar::link
