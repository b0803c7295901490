/*
 * Talks to one streaming host over HTTP and HTTPS and keeps its last answers, so that repeated
 * questions need no network. The getters go through cached, which reads the cache and calls
 * refresh only when the wanted value is missing. Launch, resume and cancel send their own request
 * through secure_request with the shared HTTP client. Cache and client each have a lock: code that
 * needs both takes the cache lock first, and the calling thread must hold neither when it calls
 * refresh.
 */
#include "tessaline/host/host_client.h"

#include <fmt/format.h>
#include <exception>

#include "base/panic.h"
#include "host_client_state.h"
#include "launch.h"

namespace tessaline::host {

using Kind = HostClientError::Kind;

HostClient::HostClient(std::string host, std::uint16_t http_port, std::string unique_id,
                       std::unique_ptr<State> state)
    : host_(std::move(host)),
      http_port_(http_port),
      unique_id_(std::move(unique_id)),
      state_(std::move(state)) {}

// Defined here, where State is complete, because destroying the unique_ptr that holds it needs the
// full definition.
HostClient::~HostClient() = default;

// Sends nothing, so an unreachable host shows up only at the first call that needs an answer.
HostClient::Result<std::shared_ptr<HostClient>> HostClient::create(
    std::string host, std::uint16_t http_port, std::optional<std::string> unique_id) {
    // The plain set-up is a value here and cannot fail; Backend stays the documented error.
    auto state = std::make_unique<State>();
    // Written without the agent lock, since no other thread can reach this state before the client
    // is returned.
    state->agent.value = plain_http_client_new();
    return std::shared_ptr<HostClient>(
        new HostClient(std::move(host), http_port,
                       unique_id.value_or(std::string(kDefaultUniqueId)), std::move(state)));
}

std::string HostClient::http_address() const {
    return fmt::format("{}:{}", host_, http_port_);
}

// Holds both locks for the whole exchange, network waits included, so cache readers wait until it
// ends. Both are write guards: an exception escaping from here poisons both locks, and later calls
// then fail with Poisoned.
HostClient::Result<void> HostClient::refresh() {
    State::CacheWrite cache(state_->cache);
    if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
    State::AgentGuard agent(state_->agent);
    if (agent.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
    return state_->refresh_locked(*this, *cache, *agent);
}

// Stores each answer as soon as it arrives and returns at the first failure, keeping what was
// stored before. After a failed HTTPS /serverinfo, for instance, server_info holds the plain
// answer and apps its previous value.
HostClient::Result<void> HostClient::State::refresh_locked(const HostClient& client, Cache& cache,
                                                           const HostHttpClient& agent) {
    const ClientInfo info = ClientInfo::make(client.unique_id_);
    auto plain = send_http<ServerInfoResponse>(agent, info, client.http_address(), "/serverinfo",
                                               build_serverinfo_request, serverinfo_parse);
    if (!plain) return tl::unexpected(HostClientError::backend(std::move(plain.error())));
    // The HTTPS port is learned from the plain answer, which is why the plain request comes first
    // even with a pairing installed.
    const std::string https = fmt::format("{}:{}", client.host_, plain->https_port);
    cache.server_info = std::move(*plain);
    // Success without a pairing leaves apps empty; app_list relies on its own pairing check
    // because of this.
    if (!cache.pairing) {
        cache.apps.reset();
        return {};
    }
    auto secure = send_https<ServerInfoResponse>(agent, info, https, "/serverinfo",
                                                 build_serverinfo_request, serverinfo_parse);
    if (!secure) return tl::unexpected(HostClientError::backend(std::move(secure.error())));
    // Replaces the plain answer, so with a pairing the getters report what the host said over the
    // pinned connection.
    cache.server_info = std::move(*secure);
    auto apps = send_https<std::vector<App>>(agent, info, https, "/applist", build_applist_request,
                                             parse_app_list);
    if (!apps) return tl::unexpected(HostClientError::backend(std::move(apps.error())));
    cache.apps = std::move(*apps);
    return {};
}

// Builds the pinned client before taking a lock, so a failure there changes nothing. If the final
// refresh fails, its error is returned but the new pairing and client stay installed.
HostClient::Result<void> HostClient::use_pairing(PemBlock client_certificate,
                                                 PemBlock client_private_key,
                                                 PemBlock server_certificate) {
    auto pinned = with_certificates(client_private_key, client_certificate, server_certificate);
    if (!pinned)
        return tl::unexpected(
            HostClientError::backend(HttpClientError::transport(std::move(pinned.error()))));
    {
        // Client and pairing change under both locks, so a refresh cannot combine the new pairing
        // with the old client. The block must end before refresh, which takes the same
        // non-recursive locks.
        State::CacheWrite cache(state_->cache);
        if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        State::AgentGuard agent(state_->agent);
        if (agent.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        *agent = std::move(*pinned);
        cache->pairing = PairingInfo{std::move(client_certificate), std::move(client_private_key),
                                     std::move(server_certificate)};
    }
    return refresh();
}

// Answers from the cache if read finds a value, otherwise refreshes once and reads again. An empty
// optional from read means not stored yet. It runs under the shared lock, so it must not call
// anything that locks the cache.
template <typename T, typename Read>
HostClient::Result<T> HostClient::cached(Read read) {
    {
        // The block gives up the shared lock before refresh asks for the exclusive one; a thread
        // must not request that while it still holds the mutex shared.
        State::CacheRead cache(state_->cache);
        if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        if (std::optional<T> value = read(*cache)) return std::move(*value);
    }
    if (auto refreshed = refresh(); !refreshed) return tl::unexpected(std::move(refreshed.error()));
    // The lock was free for a moment, so this may read another thread's newer value.
    State::CacheRead cache(state_->cache);
    if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
    if (std::optional<T> value = read(*cache)) return std::move(*value);
    // Not reached while a successful refresh fills what read looks for: server_info in every case,
    // apps when a pairing is installed. A getter for a new field has to keep to that.
    pelsar::panic("a successful refresh left the host client's cache empty");
}

// Only a missing server_info causes a request; otherwise the value is as old as the last refresh.
HostClient::Result<ServerVersion> HostClient::app_version() {
    return cached<ServerVersion>([](const State::Cache& c) -> std::optional<ServerVersion> {
        if (!c.server_info) return std::nullopt;
        return c.server_info->app_version;
    });
}

HostClient::Result<std::string> HostClient::gfe_version() {
    return cached<std::string>([](const State::Cache& c) -> std::optional<std::string> {
        if (!c.server_info) return std::nullopt;
        return c.server_info->gfe_version;
    });
}

HostClient::Result<ServerCodecModeSupport> HostClient::server_codec_mode_support() {
    return cached<ServerCodecModeSupport>(
        [](const State::Cache& c) -> std::optional<ServerCodecModeSupport> {
            if (!c.server_info) return std::nullopt;
            return c.server_info->server_codec_mode_support;
        });
}

// A value of 0 means that no game is running, which is how launch_or_resume and cancel read it.
HostClient::Result<std::uint32_t> HostClient::current_game() {
    return cached<std::uint32_t>([](const State::Cache& c) -> std::optional<std::uint32_t> {
        if (!c.server_info) return std::nullopt;
        return c.server_info->current_game;
    });
}

HostClient::Result<std::string> HostClient::https_address() {
    return cached<std::string>([this](const State::Cache& c) -> std::optional<std::string> {
        if (!c.server_info) return std::nullopt;
        return fmt::format("{}:{}", host_, c.server_info->https_port);
    });
}

HostClient::Result<std::vector<App>> HostClient::app_list() {
    {
        State::CacheRead cache(state_->cache);
        if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        // Must come before cached: without a pairing refresh succeeds with apps empty, and cached
        // would panic.
        if (!cache->pairing) return tl::unexpected(HostClientError::of(Kind::Unauthenticated));
    }
    return cached<std::vector<App>>([](const State::Cache& c) { return c.apps; });
}

// Keeps the agent lock until the answer is in, so these requests run one after another. An
// exception on the way poisons the lock although the client is only read.
template <typename T>
HostClient::Result<T> HostClient::State::secure_request(std::string_view https_address,
                                                        const ClientInfo& info,
                                                        std::string_view path,
                                                        const RequestBuilder& builder,
                                                        const ResponseParser<T>& parser) {
    AgentGuard guard(agent);
    if (guard.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
    auto answer = send_https<T>(*guard, info, https_address, path, builder, parser);
    if (!answer) return tl::unexpected(HostClientError::backend(std::move(answer.error())));
    return std::move(*answer);
}

// Resumes when force_resume is set or the cached game is not 0, and launches otherwise: a cached
// game 5 leads to /resume, 0 to /launch. With force_resume the cached game is not consulted.
HostClient::Result<ServerInformation> HostClient::launch_or_resume(
    AppId app_id, const StreamConfiguration& config,
    const std::array<std::uint8_t, 16>& remote_input_key, std::uint32_t remote_input_key_id,
    std::string_view extra_query, bool force_resume) {
    auto https = https_address();
    if (!https) return tl::unexpected(std::move(https.error()));
    bool resume = force_resume;
    if (!resume) {
        auto game = current_game();
        if (!game) return tl::unexpected(std::move(game.error()));
        resume = *game != 0;
    }

    // Both branches build their query from this one request. core_version stays unset, so a
    // corever pair can come only from extra_query.
    LaunchRequest request;
    request.extra_query = std::string(extra_query);
    request.audio_channel_count = config.audio_channel_count;
    request.audio_channel_mask = config.audio_channel_mask;
    request.gamepad_mask = static_cast<std::int32_t>(config.gamepad_mask);
    request.sops = config.sops;
    request.hdr = config.enable_hdr;
    request.local_audio_play_mode = config.local_audio_play_mode;
    request.gamepad_persist = config.persist_gamepads_after_disconnect;
    request.width = static_cast<std::uint32_t>(config.width);
    request.height = static_cast<std::uint32_t>(config.height);
    request.fps = static_cast<std::uint32_t>(config.fps);
    request.app_id = app_id;
    request.remote_input_key = remote_input_key;
    request.remote_input_key_id = remote_input_key_id;

    const ClientInfo info = ClientInfo::make(unique_id_);
    // Stays empty when the host names no session URL; that is passed on to the caller and is not
    // an error.
    std::optional<std::string> session_url;
    if (resume) {
        auto answer = state_->secure_request<ResumeResponse>(
            *https, info, "/resume",
            [&](bool secure, const ClientInfo& i, std::string_view a) {
                return build_resume_request(secure, i, a, request);
            },
            parse_resume_response);
        if (!answer) return tl::unexpected(std::move(answer.error()));
        // A well-formed answer can still be a refusal, because the parser accepts 0.
        if (answer->resume == 0) return tl::unexpected(HostClientError::of(Kind::ResumeRefused));
        session_url = std::move(answer->rtsp_session_url);
    } else {
        auto answer = state_->secure_request<LaunchResponse>(
            *https, info, "/launch",
            [&](bool secure, const ClientInfo& i, std::string_view a) {
                return build_launch_request(secure, i, a, request);
            },
            parse_launch_response);
        if (!answer) return tl::unexpected(std::move(answer.error()));
        session_url = std::move(answer->rtsp_session_url);
    }

    // What was cached before the request: the launch is not followed by a refresh.
    auto version = app_version();
    // https_address has already made sure that server_info is filled, and nothing here empties it,
    // so these getters can answer from the cache.
    if (!version) return tl::unexpected(std::move(version.error()));
    auto codecs = server_codec_mode_support();
    if (!codecs) return tl::unexpected(std::move(codecs.error()));
    auto gfe = gfe_version();
    if (!gfe) return tl::unexpected(std::move(gfe.error()));

    ServerInformation server;
    server.address = host_;
    server.server_version = *version;
    server.gfe_version = std::move(*gfe);
    server.rtsp_session_url = std::move(session_url);
    server.server_codec_mode_support = *codecs;
    server.remote_input_key = remote_input_key;
    server.remote_input_key_id = remote_input_key_id;
    return server;
}

// Returns true only if the host confirms the cancel and fresh server info shows no game. An
// unconfirmed cancel gives false without a refresh; a confirmed one with game 7 still running
// gives false too.
HostClient::Result<bool> HostClient::cancel() {
    {
        State::CacheRead cache(state_->cache);
        if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        if (!cache->pairing) return tl::unexpected(HostClientError::of(Kind::Unauthenticated));
    }
    auto https = https_address();
    if (!https) return tl::unexpected(std::move(https.error()));
    const ClientInfo info = ClientInfo::make(unique_id_);
    auto answer = state_->secure_request<CancelResponse>(
        *https, info, "/cancel", build_cancel_request, parse_cancel_response);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    if (!answer->cancelled) return false;
    // Without this refresh current_game would return the value cached before the cancel.
    if (auto refreshed = refresh(); !refreshed) return tl::unexpected(std::move(refreshed.error()));
    auto game = current_game();
    if (!game) return tl::unexpected(std::move(game.error()));
    return *game == 0;
}

// An empty result means either no pairing or a poisoned cache, and the caller cannot tell which.
// The returned copy stays valid after the lock is released.
std::optional<PairingInfo> HostClient::pairing_info() const {
    State::CacheRead cache(state_->cache);
    if (cache.poisoned()) return std::nullopt;
    return cache->pairing;
}

}  // namespace tessaline::host
