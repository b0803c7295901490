/*
 * Gathers what a link needs before it runs. prepare_endpoint chooses a local address, binds a UDP
 * socket, asks a STUN server for the mapped address, then creates the certificate and the ICE
 * agent and packs them into a PreparedLink. The query uses the very socket that is handed on,
 * because a NAT mapping belongs to the port it was made from. Without a STUN answer the link keeps
 * only its host candidate; a failure in another step ends the preparation with an error text.
 */
#include "link/prepare.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link/stun.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kDefaultStun = "stun.cloudflare.com:3478";
constexpr std::string_view kDefaultProbe = "1.1.1.1";
constexpr milliseconds kQuietWait{500};
// Caps an attempt even while unrelated datagrams keep arriving. In silence an attempt ends after
// kQuietWait, so four take about 2 s; at worst they take about 8 s.
constexpr milliseconds kAttemptLimit{2000};
constexpr int kAttempts = 4;

std::string os_error(int err) {
    return std::strerror(err);
}

// A variable that is set but empty comes back as an empty string, not as nullopt, so value_or does
// not put the default in its place.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The wait is split because tv_usec must stay below one million: 1.5 s becomes 1 and 500000. A
// wait of zero removes the timeout, and reads block without limit.
bool set_read_timeout(int fd, std::chrono::microseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::optional<SocketAddress> resolve_ipv4(const std::string& server) {
    // The last colon splits host from port; a missing port or an empty host gives no address.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string host = server.substr(0, colon);
    const std::string port = server.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) return std::nullopt;
    std::optional<SocketAddress> out;
    // Takes the first IPv4 result and passes over the IPv6 ones, which the unspecified family lets
    // in.
    for (auto* ai = result; ai && !out; ai = ai->ai_next)
        if (ai->ai_family == AF_INET)
            out = SocketAddress::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(result);
    return out;
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The mapped address of a Binding success answering `id`, read exactly as far as the datagram
// goes; none for anything else.
std::optional<SocketAddress> mapped_from_answer(std::span<const std::uint8_t> d,
                                                const stun::TransactionId& id) {
    if (d.size() < 20 || be16(&d[0]) != stun::kBindingSuccess) return std::nullopt;
    // The fixed STUN magic cookie, 0x2112A442. Together with the transaction id it ties the
    // datagram to our request.
    if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
    if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
    if (d.size() < 24) return std::nullopt;
    std::optional<SocketAddress> answer;
    std::size_t at = 20;
    while (at + 4 <= d.size()) {
        const std::uint16_t type = be16(&d[at]);
        const std::size_t len = be16(&d[at + 2]);
        // Attribute values are padded to four bytes: a length of 5 takes up 8, a length of 8 stays
        // 8.
        const std::size_t padded = (len + 3) & ~std::size_t(3);
        // The loop condition keeps this subtraction from wrapping. A broken attribute rejects the
        // whole datagram, even when an address was already found.
        if (d.size() - at - 4 < padded) return std::nullopt;  // runs past the end
        const std::uint8_t* v = &d[at + 4];
        // The first IPv4 address wins. The length test comes before the reads, which go up to
        // v[7].
        if (!answer && type == stun::kXorMappedAddress && len >= 8 && v[1] == 0x01) {
            SocketAddress a;
            // Port and address travel XORed with the cookie: 0x2C84 on the wire gives 0x0D96, port
            // 3478.
            a.port = be16(&v[2]) ^ 0x2112;
            a.ip = IpAddress::v4(v[4] ^ 0x21, v[5] ^ 0x12, v[6] ^ 0xA4, v[7] ^ 0x42);
            answer = a;
        }
        at += 4 + padded;
    }
    return answer;
}

// For a socket bound to port 0, this is how the port the kernel chose becomes known.
tl::expected<SocketAddress, std::string> local_address_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return tl::unexpected(os_error(errno));
    auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!a) return tl::unexpected(std::string("bilinmeyen adres ailesi"));
    return *a;
}

}  // namespace

// TCP ports first, then UDP; default_link_config unpacks them in that order.
std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> forwarded_ports() {
    return {{47984, 47989, 48010, 47987, 47988}, {47998, 47999, 48000}};
}

LinkConfig default_link_config(IpAddress listen) {
    LinkConfig config;
    auto [tcp, udp] = forwarded_ports();
    config.tcp_ports = std::move(tcp);
    config.udp_ports = std::move(udp);
    const std::string stun = env("PELSAR_LINK_STUN").value_or(std::string(kDefaultStun));
    // An empty PELSAR_LINK_STUN leaves stun_server as LinkConfig sets it up.
    if (!stun.empty()) config.stun_server = stun;
    config.connect_timeout = milliseconds(15000);
    config.role = LinkRole{LinkRole::Kind::Client, listen};
    return config;
}

// Connecting a UDP socket sends no packet; it makes the kernel choose a route and with it the
// source address, which is then read back. The probe address therefore need not answer, but a
// route to it must exist.
tl::expected<IpAddress, std::string> discover_local_ip() {
    const std::string probe_text = env("PELSAR_LINK_PROBE").value_or(std::string(kDefaultProbe));
    const auto probe = IpAddress::parse(probe_text);
    if (!probe || probe->v6)
        return tl::unexpected(
            fmt::format("yerel adres bulunamadı: geçersiz yoklama adresi {}", probe_text));
    UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return tl::unexpected(os_error(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return tl::unexpected(os_error(errno));
    sockaddr_storage target;
    const socklen_t len = SocketAddress{*probe, 80}.to_sockaddr(target);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), len) != 0)
        return tl::unexpected(fmt::format("yerel adres bulunamadı: {}", os_error(errno)));
    auto local = local_address_of(socket.get());
    if (!local) return tl::unexpected(local.error());
    return local->ip;
}

// Blocks the caller and reads from the socket itself, so nothing else should be reading from it
// meanwhile. The socket must be in blocking mode for the read timeouts to count.
std::optional<StunAnswer> stun_mapped_address(const UdpSocket& socket, const std::string& server) {
    const auto target = resolve_ipv4(server);
    if (!target) return std::nullopt;
    // All attempts share one id, so a late answer to the first request still counts during a later
    // attempt.
    const auto id = stun::random_transaction();
    const auto request = stun::Writer(stun::kBindingRequest, id).finish({}, false);
    if (request.size() > 512) return std::nullopt;
    // Taken once, before the first send, so the elapsed time includes attempts that went
    // unanswered.
    const auto start = Clock::now();
    if (!set_read_timeout(socket.get(), kQuietWait)) return std::nullopt;
    sockaddr_storage to;
    const socklen_t to_len = target->to_sockaddr(to);
    std::optional<StunAnswer> answer;
    for (int attempt = 0; attempt < kAttempts && !answer; ++attempt) {
        if (::sendto(socket.get(), request.data(), request.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), to_len) < 0)
            break;
        const auto attempt_end = Clock::now() + kAttemptLimit;
        while (!answer) {
            const auto left = attempt_end - Clock::now();
            if (left <= Clock::duration::zero()) break;
            // The cast drops fractions of a microsecond, so 0.4 µs left would become zero, which
            // means no timeout at all. The added microsecond prevents that endless read.
            const auto wait = std::min<std::chrono::microseconds>(
                kQuietWait, std::chrono::duration_cast<std::chrono::microseconds>(left) +
                                std::chrono::microseconds(1));
            if (!set_read_timeout(socket.get(), wait)) break;
            std::uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const auto n = ::recvfrom(socket.get(), buf, sizeof buf, 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) break;  // a quiet period (or any other failure) ends the attempt
            const auto source =
                SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
            // Datagrams from other senders are read and dropped, and the attempt goes on with the
            // time it has left.
            if (!source || source->ip.v6 || *source != *target) continue;
            if (auto mapped = mapped_from_answer(std::span(buf, static_cast<std::size_t>(n)), id))
                answer = StunAnswer{*mapped, Clock::now() - start};
        }
    }
    // Puts back reads without a timeout for the socket's next user. If that fails, even an answer
    // already found is given up.
    if (!set_read_timeout(socket.get(), std::chrono::microseconds(0))) return std::nullopt;
    return answer;
}

tl::expected<PreparedLink, std::string> prepare_endpoint(LinkConfig config) {
    IpAddress ip;
    if (config.local_ip) {
        ip = *config.local_ip;
    } else {
        auto found = discover_local_ip();
        if (!found) return tl::unexpected(found.error());
        ip = *found;
    }
    UdpSocket socket(::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return tl::unexpected(os_error(errno));
    sockaddr_storage bind_to;
    // Port 0 lets the kernel pick a free port.
    const socklen_t bind_len = SocketAddress{ip, 0}.to_sockaddr(bind_to);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&bind_to), bind_len) != 0)
        return tl::unexpected(os_error(errno));
    auto local = local_address_of(socket.get());
    if (!local) return tl::unexpected(local.error());

    std::optional<StunAnswer> stun;
    if (config.stun_server) stun = stun_mapped_address(socket, *config.stun_server);
    std::string line =
        stun
            ? fmt::format("yerel {}, STUN {} ({} ms)", local->to_string(), stun->mapped.to_string(),
                          std::chrono::duration_cast<milliseconds>(stun->elapsed).count())
            : fmt::format("yerel {}, STUN yanıtı yok (yalnız yerel aday)", local->to_string());

    auto certificate = generate_link_certificate();
    if (!certificate) return tl::unexpected(certificate.error());

    // The client end controls; the other role gives a controlled agent, so the two ends need
    // different roles.
    const bool controlling = config.role.kind == LinkRole::Kind::Client;
    auto ice = std::make_unique<IceAgent>(controlling, random_ice_credentials());
    Candidate host;
    host.address = *local;
    host.type = CandidateType::Host;
    if (auto r = ice->add_local_candidate(host); !r) return tl::unexpected(r.error());
    // A mapped address equal to the local one means no translation took place, and a second
    // candidate would only repeat the host one.
    if (stun && stun->mapped != *local) {
        Candidate srflx;
        srflx.address = stun->mapped;
        srflx.type = CandidateType::ServerReflexive;
        srflx.related = *local;
        if (auto r = ice->add_local_candidate(srflx); !r) return tl::unexpected(r.error());
    }

    PreparedLink out;
    // Credentials, candidates and fingerprint are copied before the agent and the certificate are
    // moved; after the move `ice` is null.
    out.ufrag = ice->local_credentials().ufrag;
    out.pass = ice->local_credentials().pass;
    for (const auto& c : ice->local_candidates()) out.candidates.push_back(write_candidate_line(c));
    out.fingerprint = certificate->fingerprint;
    out.ice = std::move(ice);
    out.certificate = std::move(*certificate);
    out.config = std::move(config);
    out.log_lines.push_back(std::move(line));
    out.local_addr = *local;
    out.socket = std::move(socket);
    return out;
}

}  // namespace pelsar::link
