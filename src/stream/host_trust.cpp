/*
 * Finds out whether a host answers and whether it accepts the identity recorded for it, and pairs
 * with it when needed. A client is reached by probing the TCP port, creating and refreshing the
 * client, then applying the stored certificate. create_host_client stops there, while
 * pair_with_pin goes on to a PIN pairing when the host has no record or rejects it. The record
 * stored after a pairing is what later calls use, and a different certificate does not replace it
 * until forget_host has removed it.
 */
#include "stream/host_trust.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "identity.h"

namespace pelsar::stream {
namespace {

namespace fs = std::filesystem;
using Text = tl::unexpected<std::string>;
using Kind = StreamErrorKind;

tl::unexpected<StreamError> failure(StreamErrorKind kind, std::string detail = {}) {
    return tl::unexpected(StreamError(kind, std::move(detail)));
}
// Plain texts take this overload and become the "other" kind, so callers that branch on a kind do
// not react to them.
tl::unexpected<StreamError> failure(std::string text) {
    return tl::unexpected(StreamError::other(std::move(text)));
}
using tessaline::host::HostClient;

constexpr std::string_view kTarget = "stream";
constexpr std::uint16_t kDefaultHttpPort = 47989;
constexpr std::string_view kDeviceName = "Pelsar Desktop";

struct Resolved {
    sockaddr_storage address{};
    socklen_t length = 0;
};

tl::expected<Resolved, std::string> resolve_first(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once per type. The family stays
    // open, so the first result can be IPv4 or IPv6.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return Text(fmt::format("adres çözümlenemedi: {}", ::gai_strerror(rc)));
    if (!found) return Text(fmt::format("adres çözümlenemedi: {}:{}", host, port));
    Resolved r;
    // The result list is freed below, so the address is copied out; sockaddr_storage is large
    // enough for either family.
    std::memcpy(&r.address, found->ai_addr, found->ai_addrlen);
    r.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return r;
}

using SteadyClock = std::chrono::steady_clock;

// The probe's connection attempts, each with its own time-out, all watched by one poll. Every
// socket is closed as soon as its attempt is decided.
class ConnectAttempts {
  public:
    // True when the connection was made at once.
    bool start(const Resolved& to, SteadyClock::time_point until) {
        // Non-blocking, so connect returns at once and a silent host cannot hold up the caller;
        // the family comes from the resolved address.
        UniqueFd fd(::socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return false;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0)
            return true;
        // Only an attempt still in progress is kept. On any other error the descriptor is dropped
        // on return, and the caller's wait provides the pause before the next try.
        if (errno == EINPROGRESS) pending_.push_back({std::move(fd), until});
        return false;
    }

    // Waits until `until` for one of the attempts to connect; true as soon as one did.
    bool wait(SteadyClock::time_point until) {
        for (;;) {
            const auto now = SteadyClock::now();
            // Runs before the time check, so attempts that are out of time are dropped even on the
            // pass that returns false.
            drop_expired(now);
            if (now >= until) return false;
            auto wake = until;
            // Sleeps no longer than the nearest expiry: with 250 ms left in the round and an
            // attempt expiring in 100 ms, poll gets 100.
            for (const Attempt& a : pending_) wake = std::min(wake, a.until);
            std::vector<pollfd> fds;
            fds.reserve(pending_.size());
            for (const Attempt& a : pending_) fds.push_back({a.fd.get(), POLLOUT, 0});
            // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
            // spin until the time had passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            // With no attempts pending this is a plain sleep until the end of the round, which
            // keeps a host that refuses at once from being tried in a tight loop.
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
            // An interrupted poll is not a failure: the revents fields are still 0, so the loop
            // below skips them and the next pass works out the remaining time again.
            if (ready < 0 && errno != EINTR) return false;
            bool connected = false;
            // Goes backwards so that erasing entry i leaves the lower indices of fds and pending_
            // in step.
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                int error = 0;
                socklen_t len = sizeof(error);
                // A socket also becomes ready when its connect failed; only SO_ERROR of 0 means it
                // connected. Once one has succeeded the others are not queried, but ready ones are
                // still erased.
                connected = connected ||
                            (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                             error == 0);
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (connected) return true;
        }
    }

  private:
    struct Attempt {
        UniqueFd fd;
        SteadyClock::time_point until;
    };
    void drop_expired(SteadyClock::time_point now) {
        // An attempt whose limit equals now counts as expired, so the wake time computed
        // afterwards lies in the future.
        std::erase_if(pending_, [now](const Attempt& a) { return a.until <= now; });
    }
    std::vector<Attempt> pending_;
};

// A null epoch means the caller has no setup to abandon, so the answer is false.
bool abandoned(const EpochCapture* epoch) {
    return epoch && !check_setup_abandoned(*epoch);
}

// One complete pairing pass. It returns early when the host already accepts the stored identity.
// Otherwise it pairs with a new PIN and compares the certificate the host presents with the record
// before storing it. Only a pairing call that failed with an I/O error gives PairingDropped, the
// kind pair_with_pin retries.
tl::expected<void, StreamError> pair_once(const PhaseReporter& reporter, const fs::path& stream_dir,
                                          const StreamTarget& target, const EpochCapture* epoch,
                                          const ProbeSettings& settings) {
    HostClientPtr client;
    auto verified = verify_host_identity(stream_dir, target, epoch, settings);
    if (verified) {
        if (verified->paired) return {};
        client = verified->client;
    } else if (verified.error().is(Kind::PairingRejected)) {
        // The rejected client was not handed back with the error, so a new one is built, which
        // probes the port again.
        auto built = build_host_client(stream_dir, target, epoch, settings);
        if (!built) return tl::unexpected(built.error());
        client = *built;
    } else {
        return tl::unexpected(verified.error());
    }
    // Probing can take a while, so this is checked again before a PIN is put in front of the user.
    if (abandoned(epoch)) return failure(Kind::Abandoned);
    auto identity = load_or_create_client_identity(stream_dir);
    if (!identity) return failure(identity_error_text(identity.error()));
    std::array<std::uint8_t, 4> bytes{};
    if (auto r = tessaline::host::crypto::random_bytes(bytes); !r)
        return failure(fmt::format("PIN üretilemedi: {}", r.error().message()));
    // Reduces each random byte to one decimal digit: 237 becomes 7, and four bytes give a
    // four-digit PIN.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(b % 10);
    const auto pin = tessaline::host::PairingPin::from_digits(bytes);
    // Must come before the pair call: the PIN has to be visible for the user to enter it on the
    // host.
    reporter.set(phase::Pairing{pin->text(), target.host});
    log::info(kTarget, "eşleştirme başladı: {} (PIN makinede girilecek)", target.host);
    if (auto paired = client->pair(identity->certificate, identity->private_key,
                                   std::string(kDeviceName), *pin);
        !paired) {
        const std::string t = paired.error().message();
        // A dropped or refused connection: the host's streaming software may be restarting.
        if (paired.error().io_kind()) return failure(Kind::PairingDropped, t);
        return failure(Kind::PairingFailed, t);
    }
    auto info = client->pairing_info();
    if (!info) return failure("eşleştirme sonrası sunucu kimliği alınamadı");
    auto record = load_host_certificate(stream_dir, target.host);
    if (!record) return failure(identity_error_text(record.error()));
    // Both certificates go through the same PEM writer before the comparison, so differences in
    // the layout of the stored file do not count as a change.
    const std::string fresh = tessaline::host::pem_write(info->server_certificate);
    // With no record there is nothing to compare, and the certificate is accepted as the host's
    // first.
    if (*record && tessaline::host::pem_write(**record) != fresh) {
        log::warn(kTarget,
                  "{} BAŞKA bir sertifika sundu; kayıt korunuyor, kullanıcı onayı gerekiyor",
                  target.host);
        // Returns before the store, so the old record survives and a new pairing alone cannot
        // replace it.
        return failure(Kind::IdentityChanged);
    }
    if (*record)
        log::info(
            kTarget,
            "{} sertifikası değişmemiş; yalnız eşleşme silinmişti, sessizce yeniden eşleşildi",
            target.host);
    if (auto stored = store_host_certificate(stream_dir, target.host, info->server_certificate);
        !stored)
        return failure(identity_error_text(stored.error()));
    return {};
}

}  // namespace

tl::expected<void, StreamError> probe_stream_port(const StreamTarget& target,
                                                  const EpochCapture* epoch,
                                                  const ProbeSettings& settings) {
    const std::uint16_t port = target.port.value_or(kDefaultHttpPort);
    // Resolved once; all rounds of the probe use this address.
    auto address = resolve_first(target.host, port);
    if (!address) return failure(address.error());
    const auto started = SteadyClock::now();
    const auto deadline = started + settings.deadline;
    ConnectAttempts attempts;
    int polls = 0;
    // Each round starts one more attempt while earlier ones stay pending. With an attempt limit of
    // 1000 ms and a poll of 250 ms, about four overlap, and success of any of them ends the probe.
    for (;;) {
        if (abandoned(epoch)) return failure(Kind::Abandoned);
        const auto round = SteadyClock::now();
        ++polls;
        if (attempts.start(*address, round + settings.attempt) ||
            attempts.wait(round + settings.poll)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
            log::info(kTarget, "streamer portu {} ms'de açıldı ({} yoklama)", ms, polls);
            return {};
        }
        // Tested after the round, so at least one attempt is made even with a deadline of zero,
        // and the total may run past the deadline by about one poll interval.
        if (std::chrono::steady_clock::now() >= deadline)
            return failure("makineye ulaşılamadı: yayın yazılımı yanıt vermiyor");
    }
}

tl::expected<HostClientPtr, StreamError> build_host_client(const fs::path& stream_dir,
                                                           const StreamTarget& target,
                                                           const EpochCapture* epoch,
                                                           const ProbeSettings& settings) {
    if (auto probed = probe_stream_port(target, epoch, settings); !probed)
        return tl::unexpected(probed.error());
    // Must use the same fallback as the probe, so that the client talks to the port that was just
    // seen open.
    const std::uint16_t port = target.port.value_or(kDefaultHttpPort);
    std::optional<std::string> unique_id;
    // A failure here only leaves the id unset; the steps that need the key load the identity again
    // and report the error.
    if (auto identity = load_or_create_client_identity(stream_dir))
        unique_id = unique_id_of(identity->certificate);
    auto client = HostClient::create(target.host, port, unique_id);
    if (!client) return failure(fmt::format("istemci kurulamadı: {}", client.error().message()));
    if (auto refreshed = (*client)->refresh(); !refreshed)
        return failure(fmt::format("makineye ulaşılamadı: {}", refreshed.error().message()));
    return *client;
}

// Has three kinds of outcome: a client marked paired when the host took the recorded identity, an
// unpaired client when there is no record, and an error. PairingRejected is kept apart because
// pair_once answers it with a new pairing.
tl::expected<VerifiedClient, StreamError> verify_host_identity(const fs::path& stream_dir,
                                                               const StreamTarget& target,
                                                               const EpochCapture* epoch,
                                                               const ProbeSettings& settings) {
    auto client = build_host_client(stream_dir, target, epoch, settings);
    if (!client) return tl::unexpected(client.error());
    auto record = load_host_certificate(stream_dir, target.host);
    if (!record) return failure(identity_error_text(record.error()));
    // The outer result is about reading the file, the inner optional about whether a record exists
    // at all.
    if (!*record) return VerifiedClient{*client, false};
    auto identity = load_or_create_client_identity(stream_dir);
    if (!identity) return failure(identity_error_text(identity.error()));
    if (auto used = (*client)->use_pairing(identity->certificate, identity->private_key, **record);
        !used) {
        log::info(kTarget,
                  "{} kayıtlı kimliği kabul etmedi; sebebi eşleşmeden sonra belirlenecek: {}",
                  target.host, used.error().message());
        return failure(Kind::PairingRejected);
    }
    return VerifiedClient{*client, true};
}

tl::expected<HostClientPtr, StreamError> create_host_client(const fs::path& stream_dir,
                                                            const StreamTarget& target,
                                                            const EpochCapture* epoch,
                                                            const ProbeSettings& settings) {
    auto verified = verify_host_identity(stream_dir, target, epoch, settings);
    if (!verified) return tl::unexpected(verified.error());
    // Unlike pair_once, this path does not start a pairing; a missing record becomes an error for
    // the caller to act on.
    if (!verified->paired) return failure(Kind::NotPaired);
    return verified->client;
}

tl::expected<void, StreamError> pair_with_pin(const PhaseReporter& reporter,
                                              const fs::path& stream_dir,
                                              const StreamTarget& target, const EpochCapture* epoch,
                                              const ProbeSettings& settings) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto result = pair_once(reporter, stream_dir, target, epoch, settings);
        // Three passes at most: after two drops the third result is returned whatever it is. Each
        // pass repeats the probe, which waits for a restarting host, and any further pairing shows
        // a new PIN.
        if (result || attempt >= kAttempts || !result.error().is(Kind::PairingDropped))
            return result;
        log::info(kTarget, "{}; yayıncı yeniden başlıyor olabilir, yeniden eşleşiliyor ({}/{})",
                  result.error().text(), attempt, kAttempts);
    }
}

tl::expected<void, std::string> forget_host(StreamManager& manager, const std::string& host) {
    log::info(kTarget, "kullanıcı onayıyla eşleşme sıfırlanıyor: {}", host);
    // The manager's client for this host goes first, so it is forgotten even when removing the
    // record fails. The client's own certificate and key are not touched.
    manager.forget_host_client(host);
    if (auto removed = remove_host_certificate(manager.stream_dir(), host); !removed)
        return Text(fmt::format("kimlik dosyası okunamadı/yazılamadı: {}", removed.error()));
    return {};
}

}  // namespace pelsar::stream
