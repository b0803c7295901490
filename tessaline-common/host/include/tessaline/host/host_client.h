// The synchronous client of one streaming host, shared by reference between the stream
// manager's threads. It keeps what the host last said (server information, application list)
// and the installed pairing, and sends every request through its current HTTP set-up: plain at
// first, pinned to the host's certificate once a pairing is installed.
//
// Locks: a read/write cache lock and an agent lock held for a whole request, so one client's
// requests run one at a time; when both are held the cache lock comes first. An operation that
// ends by an escaping exception while it holds a lock for writing poisons that lock for good:
// later users get Poisoned and the caller's remedy is a new client.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "tessaline/host/errors.h"
#include "tessaline/host/pairing.h"
#include "tessaline/host/pem.h"
#include "tessaline/host/server_info.h"
#include "tessaline/stream.h"

namespace tessaline::host {

// The engine binding's records: what a launch needs of the stream and what it hands back.
using ::tessaline::ServerInformation;
using ::tessaline::StreamConfiguration;

class HostClient {
  public:
    template <typename T>
    using Result = tl::expected<T, HostClientError>;

    // Nothing is sent. Without a unique id the client sends kDefaultUniqueId.
    static Result<std::shared_ptr<HostClient>> create(
        std::string host, std::uint16_t http_port,
        std::optional<std::string> unique_id = std::nullopt);

    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // /serverinfo over plain HTTP, then, with a pairing installed, /serverinfo and /applist over
    // pinned HTTPS. A failure keeps what the steps before it stored.
    Result<void> refresh();

    // Installs a stored pairing with its pinned set-up, then refreshes.
    Result<void> use_pairing(PemBlock client_certificate, PemBlock client_private_key,
                             PemBlock server_certificate);

    // Cached values; the first call refreshes when nothing is cached.
    Result<ServerVersion> app_version();
    Result<std::string> gfe_version();
    Result<ServerCodecModeSupport> server_codec_mode_support();
    Result<std::uint32_t> current_game();  // 0: none
    Result<std::string> https_address();   // host ":" HttpsPort
    // Unauthenticated without a pairing.
    Result<std::vector<App>> app_list();

    // /resume when forced or when the cached current game is not 0, else /launch; never
    // refreshes afterwards. ResumeRefused when the host answers resume 0.
    Result<ServerInformation> launch_or_resume(AppId app_id, const StreamConfiguration& config,
                                               const std::array<std::uint8_t, 16>& remote_input_key,
                                               std::uint32_t remote_input_key_id,
                                               std::string_view extra_query, bool force_resume);

    // True when the host cancelled and afterwards reports no running game.
    Result<bool> cancel();

    // The whole PIN pairing; blocks until it ends (phases 1 to 4 may wait up to 90 s each while
    // the PIN is entered on the host). On success the pairing is installed and the client
    // refreshed; a failure after the first request could reach the host sends /unpair.
    Result<void> pair(const PemBlock& client_certificate, const PemBlock& client_private_key,
                      std::string device_name, const PairingPin& pin,
                      const RandomSource& random = {});

    // A copy of the installed pairing; nothing without one or when the cache lock is poisoned.
    std::optional<PairingInfo> pairing_info() const;

    const std::string& host() const { return host_; }
    std::uint16_t http_port() const { return http_port_; }
    const std::string& unique_id() const { return unique_id_; }

  private:
    // The cache and the request set-up behind their locks; the library's own.
    struct State;

    HostClient(std::string host, std::uint16_t http_port, std::string unique_id,
               std::unique_ptr<State> state);

    std::string http_address() const;
    template <typename T, typename Read>
    Result<T> cached(Read read);

    const std::string host_;
    const std::uint16_t http_port_;
    const std::string unique_id_;
    const std::unique_ptr<State> state_;
};

}  // namespace tessaline::host
