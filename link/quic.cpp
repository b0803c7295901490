#include "link/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <algorithm>
#include <array>
#include <cstring>

#include "link/quic_library.h"

namespace pelsar::link {
namespace {

constexpr std::size_t kUdpPayload = 1400;
constexpr std::size_t kDatagramQueue = 16 * 1024 * 1024;
// The room datagrams leave in the congestion window: eight packets, or half the window.
constexpr std::uint64_t kDatagramReserve = 8 * kUdpPayload;
constexpr int kProbeDoublings = 6;
constexpr std::chrono::seconds kLongestProbeWait{1};
constexpr std::size_t kStreamSendBuffer = 1024 * 1024;
constexpr std::size_t kReceiveReserve = 64 * 1024;
constexpr std::uint64_t kStreamWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint8_t kBadCertificateAlert = 42;
// The link takes none of the peer's unidirectional streams; each is refused. ngtcp2 keeps a
// record of one until it closes, and one the peer ends without data never does, while the
// datagram guard keeps granting the peer more. A peer that holds more than this many is closed
// as a protocol violation instead of growing the records without bound.
constexpr std::size_t kPeerUniStreamsHeld = 64;

bool peer_uni_stream(ngtcp2_conn* conn, std::int64_t id) {
    return (id & 0x2) != 0 && !ngtcp2_conn_is_local_stream(conn, id);
}

ngtcp2_tstamp ts(Instant t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Instant instant(ngtcp2_tstamp t) {
    return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(t)));
}

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
    return cid;
}

}  // namespace

// Both sides of one path as ngtcp2 wants them, kept alive with the call (or, for the current
// path, with the connection).
struct QuicConnection::PathStorage {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    ngtcp2_path path{};
    PathStorage(const SocketAddress& l, const SocketAddress& r) {
        path.local.addrlen = l.to_sockaddr(local);
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
        path.remote.addrlen = r.to_sockaddr(remote);
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    }
};

std::size_t datagram_payload_limit(std::uint64_t frame) {
    // The frame is its type (1 byte), the payload's length (a variable-length integer) and the
    // payload; try each width of the length and keep the largest payload that fits.
    std::uint64_t best = 0;
    for (const auto& [width, widest] : {std::pair<std::uint64_t, std::uint64_t>{1, 63},
                                        {2, 16383},
                                        {4, 1073741823},
                                        {8, 4611686018427387903}}) {
        if (frame < 1 + width) break;
        best = std::max(best, std::min(frame - 1 - width, widest));
    }
    return static_cast<std::size_t>(best);
}

struct QuicConnection::Stream {
    // Data handed in, from the acknowledged offset on; chunks never move once written.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t acked = 0;      // stream offset of chunks.front()[0]
    std::uint64_t written = 0;    // total bytes handed in
    std::uint64_t sent = 0;       // bytes handed to ngtcp2
    std::size_t front_acked = 0;  // acknowledged bytes inside chunks.front()
    bool fin_wanted = false;
    bool fin_sent = false;
    bool blocked = false;
    bool wants_room = false;  // the send buffer was found full; StreamWritable once it is not
    bool readable_queued = false;
    bool writable_queued = false;
    std::vector<std::uint8_t> received;
    bool ended = false;
    bool closed = false;
};

struct QuicConnection::ConnRef {
    ngtcp2_crypto_conn_ref ref;
    QuicConnection* self;
};

struct QuicConnection::Callbacks {
    static QuicConnection* of(void* user) { return static_cast<QuicConnection*>(user); }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* user, void*) {
        auto& s = of(user)->stream(id);
        // The reader takes the whole buffer at once, so it starts out large enough for many
        // packets instead of growing by copies.
        if (s.received.empty()) s.received.reserve(std::max(len, kReceiveReserve));
        s.received.insert(s.received.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.ended = true;
        of(user)->push_stream_event(QuicEvent::Kind::StreamReadable, id, s);
        return 0;
    }

    static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user,
                     void*) {
        auto* found = of(user)->find_stream(id);
        if (!found) return 0;
        auto& s = *found;
        // Acknowledgements arrive in order of offsets for ngtcp2's stream data.
        std::uint64_t left = len;
        while (left > 0 && !s.chunks.empty()) {
            auto& front = s.chunks.front();
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(left, front.size() - s.front_acked));
            s.front_acked += take;
            left -= take;
            s.acked += take;
            if (s.front_acked == front.size()) {
                s.chunks.pop_front();
                s.front_acked = 0;
            }
        }
        if (s.wants_room && s.written - s.acked < kStreamSendBuffer) {
            s.wants_room = false;
            of(user)->push_stream_event(QuicEvent::Kind::StreamWritable, id, s);
        }
        return 0;
    }

    static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
        of(user)->stream(id);
        if (peer_uni_stream(conn, id)) ++of(user)->peer_uni_streams_;
        of(user)->events_.push_back(QuicEvent{QuicEvent::Kind::StreamOpened, id, 0, {}, {}});
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                            std::uint64_t code, void* user, void*) {
        auto* self = of(user);
        auto* s = self->find_stream(id);
        if (!s) return 0;
        if (peer_uni_stream(conn, id)) --self->peer_uni_streams_;
        s->closed = true;
        self->closed_streams_.push_back(id);
        // The peer's allowance counts streams ever opened: each one of the peer's that closes
        // makes room for another, so the limit holds for open streams only.
        if (!ngtcp2_conn_is_local_stream(conn, id) && (id & 0x2) == 0)
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        const bool clean = !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) || code == 0;
        self->events_.push_back(
            QuicEvent{clean ? QuicEvent::Kind::StreamFinished : QuicEvent::Kind::StreamStopped,
                      id,
                      code,
                      {},
                      {}});
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* user, void*) {
        of(user)->events_.push_back(QuicEvent{QuicEvent::Kind::StreamStopped, id, code, {}, {}});
        return 0;
    }

    static int stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        of(user)->events_.push_back(QuicEvent{QuicEvent::Kind::StreamStopped, id, code, {}, {}});
        return 0;
    }

    static int extend_stream(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        if (auto* s = of(user)->find_stream(id)) s->blocked = false;
        return 0;
    }

    // The link counts as established once the handshake is confirmed: on the server when it
    // completes, on the client when the server's HANDSHAKE_DONE arrives, so a server that
    // refuses the client's certificate ends the client's handshake instead of its connection.
    static int handshake_confirmed(ngtcp2_conn*, void* user) {
        auto* self = of(user);
        if (self->established_) return 0;
        self->established_ = true;
        self->events_.push_back(QuicEvent{QuicEvent::Kind::Established, -1, 0, {}, {}});
        return 0;
    }

    static int handshake_completed(ngtcp2_conn* conn, void* user) {
        return of(user)->client_ ? 0 : handshake_confirmed(conn, user);
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                             void* user) {
        of(user)->events_.push_back(
            QuicEvent{QuicEvent::Kind::Datagram, -1, 0, {}, std::vector(data, data + len)});
        return 0;
    }

    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
        cid->datalen = len;
        gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return reinterpret_cast<ConnRef*>(ref)->self->conn_;
    }

    static ngtcp2_callbacks table(bool client) {
        ngtcp2_callbacks cb{};
        if (client) {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        } else {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = random_bytes;
        cb.get_new_connection_id = new_cid;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.stream_stop_sending = stop_sending;
        cb.extend_max_stream_data = extend_stream;
        cb.handshake_completed = handshake_completed;
        cb.handshake_confirmed = handshake_confirmed;
        cb.recv_datagram = recv_datagram;
        return cb;
    }
};

namespace {

void link_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, Instant now,
                   CongestionControl cc, std::uint64_t datagram_frame_limit) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts(now);
    settings.cc_algo = cc == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    settings.max_tx_udp_payload_size = kUdpPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.handshake_timeout = 10 * NGTCP2_SECONDS;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 256;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 10000 * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = datagram_frame_limit;
}

}  // namespace

QuicConnection::QuicConnection(const LinkTlsConfig& tls, const SocketAddress& local,
                               const SocketAddress& remote)
    : tls_(tls),
      local_(local),
      remote_(remote),
      path_(std::make_unique<PathStorage>(local, remote)),
      ref_(std::make_unique<ConnRef>()) {
    ref_->ref.get_conn = &Callbacks::get_conn;
    ref_->ref.user_data = this;
    ref_->self = this;
}

QuicConnection::~QuicConnection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
}

tl::expected<void, std::string> QuicConnection::start_tls(bool client) {
    gnutls_session_t session = nullptr;
    int rc = gnutls_init(&session, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) |
                                       GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rc < 0) return tl::unexpected(std::string(gnutls_strerror(rc)));
    session_ = session;
    client_ = client;
    rc = client ? ngtcp2_crypto_gnutls_configure_client_session(session)
                : ngtcp2_crypto_gnutls_configure_server_session(session);
    if (rc != 0) return tl::unexpected(std::string("QUIC TLS oturumu kurulamadı"));
    if (auto r = tls_.apply(session); !r) return r;
    gnutls_session_set_ptr(session, &ref_->ref);
    ngtcp2_conn_set_tls_native_handle(conn_, session);
    return {};
}

tl::expected<std::unique_ptr<QuicConnection>, std::string> QuicConnection::connect(
    const LinkTlsConfig& tls, const SocketAddress& local, const SocketAddress& remote, Instant now,
    CongestionControl cc, std::uint64_t datagram_frame_limit) {
    if (const auto& ready = quic_library(); !ready) return tl::unexpected(ready.error());
    std::unique_ptr<QuicConnection> c(new QuicConnection(tls, local, remote));
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    link_settings(settings, params, now, cc, datagram_frame_limit);
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    PathStorage path(local, remote);
    const auto callbacks = Callbacks::table(true);
    const int rc = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1,
                                          &callbacks, &settings, &params, nullptr, c.get());
    if (rc != 0) return tl::unexpected(std::string(ngtcp2_strerror(rc)));
    if (auto r = c->start_tls(true); !r) return tl::unexpected(r.error());
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, 2 * NGTCP2_SECONDS);
    return c;
}

tl::expected<std::unique_ptr<QuicConnection>, std::string> QuicConnection::accept(
    const LinkTlsConfig& tls, const SocketAddress& local, const SocketAddress& remote,
    std::span<const std::uint8_t> datagram, Instant now, CongestionControl cc,
    std::uint64_t datagram_frame_limit) {
    if (const auto& ready = quic_library(); !ready) return tl::unexpected(ready.error());
    ngtcp2_pkt_hd hd;
    if (datagram.empty() || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0)
        return tl::unexpected(std::string("QUIC ilk paketi değil"));
    if (hd.version != NGTCP2_PROTO_VER_V1)
        return tl::unexpected(std::string("QUIC sürümü desteklenmiyor"));
    std::unique_ptr<QuicConnection> c(new QuicConnection(tls, local, remote));
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    link_settings(settings, params, now, cc, datagram_frame_limit);
    params.original_dcid = hd.dcid;
    const ngtcp2_cid scid = random_cid();
    PathStorage path(local, remote);
    const auto callbacks = Callbacks::table(false);
    const int rc = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path.path, hd.version,
                                          &callbacks, &settings, &params, nullptr, c.get());
    if (rc != 0) return tl::unexpected(std::string(ngtcp2_strerror(rc)));
    if (auto r = c->start_tls(false); !r) return tl::unexpected(r.error());
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, 2 * NGTCP2_SECONDS);
    c->receive(datagram, remote, now);
    return c;
}

std::vector<std::uint8_t> QuicConnection::source_id() const {
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, scids.data());
    if (scids.empty()) return {};
    return std::vector<std::uint8_t>(scids[0].data, scids[0].data + scids[0].datalen);
}

bool QuicConnection::owns(std::span<const std::uint8_t> datagram) const {
    if (datagram.empty()) return false;  // ngtcp2 asserts on an empty one
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), 16) != 0) return false;
    // Asked for every datagram: the ids usually fit on the stack.
    const std::size_t count = ngtcp2_conn_get_num_scid(conn_);
    std::array<ngtcp2_cid, 16> on_stack;
    std::vector<ngtcp2_cid> on_heap;
    ngtcp2_cid* scids = on_stack.data();
    if (count > on_stack.size()) {
        on_heap.resize(count);
        scids = on_heap.data();
    }
    ngtcp2_conn_get_scid(conn_, scids);
    for (std::size_t i = 0; i < count; ++i)
        if (scids[i].datalen == vc.dcidlen && std::memcmp(scids[i].data, vc.dcid, vc.dcidlen) == 0)
            return true;
    return false;
}

void QuicConnection::lose(std::string reason) {
    if (lost_) return;
    lost_ = true;
    events_.push_back(QuicEvent{QuicEvent::Kind::Lost, -1, 0, std::move(reason), {}});
}

void QuicConnection::receive(std::span<const std::uint8_t> datagram, const SocketAddress& from,
                             Instant now) {
    if (lost_) return;
    if (!(from == remote_)) {
        remote_ = from;
        path_ = std::make_unique<PathStorage>(local_, remote_);
    }
    ngtcp2_pkt_info pi{};
    int rc =
        ngtcp2_conn_read_pkt(conn_, &path_->path, &pi, datagram.data(), datagram.size(), ts(now));
    if (rc == 0 && peer_uni_streams_ > kPeerUniStreamsHeld) rc = NGTCP2_ERR_PROTO;
    if (rc == 0 || rc == NGTCP2_ERR_CLOSING) return;
    if (rc == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error err;
        ngtcp2_conn_get_connection_close_error(conn_, &err);
        std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
        lose(reason.empty() ? "karşı taraf kapattı (kod " + std::to_string(err.error_code) + ")"
                            : "karşı taraf kapattı: " + reason + " (kod " +
                                  std::to_string(err.error_code) + ")");
        close_until_ = now + std::chrono::milliseconds(300);
        return;
    }
    if (rc == NGTCP2_ERR_CRYPTO || tls_.pin_failed()) {
        lose(tls_.pin_failed() ? std::string(kPinMismatch)
                               : "TLS el sıkışması başarısız: " + std::string(ngtcp2_strerror(rc)));
    } else {
        lose(ngtcp2_strerror(rc));
    }
    // Tell the peer why, once: a refused certificate as the TLS alert bad_certificate, so the
    // other end tells a pin failure from a protocol fault.
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_default(&err);
    if (tls_.pin_failed()) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &err, kBadCertificateAlert, reinterpret_cast<const std::uint8_t*>(kPinMismatch.data()),
            kPinMismatch.size());
    } else if (rc == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &err, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&err, rc, nullptr, 0);
    }
    close_packet_.resize(kUdpPayload);
    PathStorage out(local_, remote_);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &out.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &err, ts(now));
    close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    closing_ = true;
    close_until_ = now + std::chrono::milliseconds(300);
}

std::size_t QuicConnection::next_packet(std::span<std::uint8_t> out, Instant now) {
    if (closing_) {
        if (close_sent_ || close_packet_.empty() || close_packet_.size() > out.size()) return 0;
        close_sent_ = true;
        std::copy(close_packet_.begin(), close_packet_.end(), out.begin());
        ++sent_packets_;
        return close_packet_.size();
    }
    if (lost_) return 0;
    const std::size_t cap = std::min(out.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    guard_datagrams(now);
    auto& path = *path_;
    ngtcp2_pkt_info pi{};
    for (auto& [id, s] : streams_) s->blocked = false;
    auto& vecs = vecs_;
    for (;;) {
        // Datagrams first: they are the latency-sensitive half of the link.
        if (!datagrams_.empty() && datagram_window_open()) {
            int accepted = 0;
            ngtcp2_vec v{datagrams_.front().data(), datagrams_.front().size()};
            const auto n =
                ngtcp2_conn_writev_datagram(conn_, &path.path, &pi, out.data(), cap, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts(now));
            if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                datagram_bytes_ -= datagrams_.front().size();
                datagrams_.pop_front();
            }
            if (accepted) {
                unanswered_probes_ = 0;
                last_sent_ = now;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n < 0) {
                if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
                lose(ngtcp2_strerror(static_cast<int>(n)));
                return 0;
            }
            if (n > 0) {
                ++sent_packets_;
                grant_pending_ = false;  // a queued grant leaves in this packet
                return static_cast<std::size_t>(n);
            }
        }
        // Then the first stream with unsent bytes or an unsent end.
        Stream* chosen = nullptr;
        std::int64_t chosen_id = -1;
        for (auto& [id, s] : streams_) {
            if (s->blocked || s->closed) continue;
            if (s->sent < s->written || (s->fin_wanted && !s->fin_sent)) {
                chosen = s.get();
                chosen_id = id;
                break;
            }
        }
        vecs.clear();
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (chosen) {
            std::uint64_t offset = chosen->acked;
            std::size_t skip_front = chosen->front_acked;
            for (auto& chunk : chosen->chunks) {
                const std::uint64_t begin = offset;
                const std::uint64_t end = offset + (chunk.size() - skip_front);
                if (end > chosen->sent) {
                    const std::size_t from =
                        skip_front +
                        static_cast<std::size_t>(std::max(begin, chosen->sent) - begin);
                    vecs.push_back(ngtcp2_vec{chunk.data() + from, chunk.size() - from});
                }
                offset = end;
                skip_front = 0;
            }
            if (chosen->fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize taken = -1;
        const auto n = ngtcp2_conn_writev_stream(conn_, &path.path, &pi, out.data(), cap, &taken,
                                                 chosen ? flags : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                                 chosen_id, vecs.data(), vecs.size(), ts(now));
        if (chosen && taken >= 0) {
            chosen->sent += static_cast<std::uint64_t>(taken);
            if (chosen->fin_wanted && chosen->sent == chosen->written) chosen->fin_sent = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            if (chosen) chosen->blocked = true;
            continue;
        }
        if (n < 0) {
            lose(ngtcp2_strerror(static_cast<int>(n)));
            return 0;
        }
        if (n > 0) ++sent_packets_;
        return static_cast<std::size_t>(n);
    }
}

// ngtcp2 arms no probe timeout for packets that carry only datagrams, nor for its keep-alive
// PINGs. When the last of them, or the peer's acknowledgement of them, are lost while they fill
// the congestion window, nothing more may be sent and nothing is ever found lost, so that
// direction of the link falls silent for good while the peer's packets still arrive. A frame
// ngtcp2 retransmits does arm it. So a datagram that joins others in flight while none of those
// frames is takes one along: a grant of one more unidirectional stream to the peer, whose such
// streams are refused anyway. (A small flow-control update would do as well, but ngtcp2 holds
// those back until they add up to half a window.) Its probe timeout then sends a probe past a
// full window, and the peer's acknowledgement of it brings every range the peer holds.
//
// Datagrams also leave a few packets of the window free. While they wait for room, another grant
// goes into it after a probe timeout without anything sent: ngtcp2 doubles its own timeout
// without bound, so after a long outage its next probe may be many seconds away. These double up
// to a second, and they are a few bytes each, so the room lasts far longer than the idle time-out.
void QuicConnection::guard_datagrams(Instant now) {
    if (!established_ || datagrams_.empty()) return;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const bool guarded = stat.loss_detection_timer != UINT64_MAX;
    if (guarded) grant_pending_ = false;
    const bool open = datagram_window_open();
    const bool unguarded = open && stat.bytes_in_flight > 0 && !guarded && !grant_pending_;
    const bool stalled = !open && now >= datagram_probe_at();
    if (!unguarded && !stalled) return;
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    grant_pending_ = true;
    if (stalled) {
        ++unanswered_probes_;
        last_sent_ = now;
    }
}

bool QuicConnection::datagram_window_open() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const std::uint64_t reserve = std::min<std::uint64_t>(kDatagramReserve, stat.cwnd / 2);
    return ngtcp2_conn_get_cwnd_left(conn_) > reserve;
}

Instant QuicConnection::datagram_probe_at() const {
    const auto wait = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_)) *
                      (1 << std::min(unanswered_probes_, kProbeDoublings));
    return last_sent_ + std::min<std::chrono::nanoseconds>(wait, kLongestProbeWait);
}

std::optional<Instant> QuicConnection::timeout() const {
    if (closing_ || lost_) return close_until_;
    const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
    std::optional<Instant> at;
    if (t != UINT64_MAX) at = instant(t);
    if (!datagrams_.empty() && !datagram_window_open()) {
        const Instant probe = datagram_probe_at();
        if (!at || probe < *at) at = probe;
    }
    return at;
}

void QuicConnection::handle_timeout(Instant now) {
    if (closing_ || lost_) return;
    const int rc = ngtcp2_conn_handle_expiry(conn_, ts(now));
    if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        lose("zaman aşımı (boşta)");
        close_until_ = now;
    } else if (rc != 0) {
        lose(ngtcp2_strerror(rc));
        close_until_ = now;
    }
}

std::optional<QuicEvent> QuicConnection::poll_event() {
    if (events_.empty()) {
        // Every event of a closed stream has been taken; one whose bytes were read is dropped
        // now, the others when their bytes are read.
        std::erase_if(closed_streams_, [this](std::int64_t id) {
            const auto* s = find_stream(id);
            if (s && !s->received.empty()) return false;
            streams_.erase(id);
            return true;
        });
        return std::nullopt;
    }
    QuicEvent e = std::move(events_.front());
    events_.pop_front();
    if (e.kind == QuicEvent::Kind::StreamReadable || e.kind == QuicEvent::Kind::StreamWritable)
        if (auto* s = find_stream(e.stream))
            (e.kind == QuicEvent::Kind::StreamReadable ? s->readable_queued : s->writable_queued) =
                false;
    return e;
}

QuicConnection::Stream& QuicConnection::stream(std::int64_t id) {
    auto& slot = streams_[id];
    if (!slot) slot = std::make_unique<Stream>();
    return *slot;
}

QuicConnection::Stream* QuicConnection::find_stream(std::int64_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// Readable and writable say "look at this stream"; one waiting event per stream says it, however
// many packets of a turn touched the stream.
void QuicConnection::push_stream_event(QuicEvent::Kind kind, std::int64_t id, Stream& s) {
    bool& queued = kind == QuicEvent::Kind::StreamReadable ? s.readable_queued : s.writable_queued;
    if (queued) return;
    queued = true;
    events_.push_back(QuicEvent{kind, id, 0, {}, {}});
}

tl::expected<std::int64_t, std::string> QuicConnection::open_stream(bool unidirectional) {
    std::int64_t id = -1;
    const int rc = unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr)
                                  : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rc != 0) return tl::unexpected(std::string(ngtcp2_strerror(rc)));
    stream(id);
    return id;
}

std::size_t QuicConnection::stream_room(std::int64_t id) {
    auto* s = find_stream(id);
    if (!s || s->fin_wanted || s->closed) return 0;
    const std::uint64_t held = s->written - s->acked;
    if (held >= kStreamSendBuffer) {
        s->wants_room = true;
        return 0;
    }
    return static_cast<std::size_t>(kStreamSendBuffer - held);
}

std::size_t QuicConnection::stream_write(std::int64_t id, std::span<const std::uint8_t> data) {
    const std::size_t take = std::min(data.size(), stream_room(id));
    if (take == 0) return 0;
    stream_give(id, std::vector(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take)));
    if (take < data.size()) find_stream(id)->wants_room = true;
    return take;
}

bool QuicConnection::stream_give(std::int64_t id, std::vector<std::uint8_t> chunk) {
    auto* s = find_stream(id);
    if (!s || s->fin_wanted || s->closed) return false;
    if (chunk.empty()) return true;
    s->written += chunk.size();
    s->chunks.push_back(std::move(chunk));
    return true;
}

void QuicConnection::stream_finish(std::int64_t id) {
    if (auto* s = find_stream(id)) s->fin_wanted = true;
}

void QuicConnection::stream_read(std::int64_t id, std::vector<std::uint8_t>& out, bool& ended) {
    auto* s = find_stream(id);
    if (!s) {
        ended = true;
        return;
    }
    if (out.empty()) {
        out.swap(s->received);
    } else {
        out.insert(out.end(), s->received.begin(), s->received.end());
    }
    s->received.clear();
    ended = s->ended;
    if (s->closed && events_.empty()) streams_.erase(id);
}

void QuicConnection::stream_consumed(std::int64_t id, std::size_t n) {
    if (n == 0 || lost_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConnection::stream_stop_and_reset(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream(conn_, id, code);
}

void QuicConnection::stream_reset(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}

void QuicConnection::stream_stop(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
    const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!params || params->max_datagram_frame_size == 0) return std::nullopt;
    // Both bounds are on the whole DATAGRAM frame: the peer's announced size, and what a 1-RTT
    // packet leaves of the path after its header (up to 1 + 20 + 4 bytes) and 16-byte tag.
    const std::size_t path = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const std::uint64_t room = path > 1 + 20 + 4 + 16 ? path - (1 + 20 + 4 + 16) : 0;
    return datagram_payload_limit(std::min<std::uint64_t>(params->max_datagram_frame_size, room));
}

bool QuicConnection::send_datagram(std::vector<std::uint8_t> datagram) {
    if (lost_ || closing_ || !max_datagram_size()) return false;
    while (!datagrams_.empty() && datagram_bytes_ + datagram.size() > kDatagramQueue) {
        datagram_bytes_ -= datagrams_.front().size();
        datagrams_.pop_front();
    }
    datagram_bytes_ += datagram.size();
    datagrams_.push_back(std::move(datagram));
    return true;
}

void QuicConnection::close(std::uint64_t code, std::string_view reason, Instant now) {
    if (closing_ || lost_) return;
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_default(&err);
    ngtcp2_connection_close_error_set_application_error(
        &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_packet_.resize(kUdpPayload);
    PathStorage path(local_, remote_);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &path.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &err, ts(now));
    close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    closing_ = true;
    close_until_ = now;
}

bool QuicConnection::drained(Instant now) const {
    return (closing_ || lost_) && close_until_ && now >= *close_until_ &&
           (close_sent_ || close_packet_.empty());
}

std::size_t QuicConnection::send_quantum() const {
    return ngtcp2_conn_get_send_quantum(conn_);
}

std::chrono::nanoseconds QuicConnection::rtt() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    return std::chrono::nanoseconds(stat.smoothed_rtt);
}

QuicPathStats QuicConnection::stats() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    QuicPathStats s;
    s.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
    s.min_rtt = std::chrono::nanoseconds(stat.min_rtt);
    s.cwnd = stat.cwnd;
    s.sent_packets = sent_packets_;
    s.current_mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    return s;
}

}  // namespace pelsar::link
