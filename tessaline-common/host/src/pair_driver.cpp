// HostClient::pair: carries the pairing state machine's requests to the host and its answers
// back, installs the pairing on success and tells the host to drop a half-made one otherwise.
#include <fmt/format.h>

#include "base/log.h"
#include "client_pairing.h"
#include "host_client_state.h"
#include "pair_messages.h"
#include "tessaline/host/host_client.h"

namespace tessaline::host {
namespace {

using Kind = HostClientError::Kind;
constexpr std::string_view kTarget = "tessaline_common::http::pair";

template <typename T>
using Result = tl::expected<T, HostClientError>;

// The log gets the exact violation, while the caller sees only a general Failed pairing error.
Result<void> broken_contract(std::string_view what) {
    pelsar::log::emit(pelsar::log::Level::Error, kTarget, "pairing contract broken",
                      {pelsar::log::Field{"violation", std::string(what)}});
    return tl::unexpected(HostClientError::pairing(PairingError::of(PairingError::Kind::Failed)));
}

// One round trip of the pairing: sends the machine's request to /pair and hands the parsed answer
// back to it. Transport and parse failures become backend errors, and an answer the machine
// rejects becomes a pairing error.
Result<void> exchange(ClientPairing& machine, bool https, const HostHttpClient& setup,
                      const ClientInfo& info, std::string_view address,
                      const PairRequest& request) {
    auto answer = send_request<PairResponse>(
        https, setup, info, address, "/pair",
        [&](bool secure, const ClientInfo& i, std::string_view a) {
            return build_pair_request(secure, i, a,
                                      [&](Query& q) { append_pair_query(q, request); });
        },
        parse_pair_response);
    if (!answer) return tl::unexpected(HostClientError::backend(std::move(answer.error())));
    if (auto handled = machine.handle_response(*answer); !handled) {
        return tl::unexpected(HostClientError::pairing(std::move(handled.error())));
    }
    return {};
}

}  // namespace

// Runs the machine on a client of its own, and the shared client is replaced only after the run
// has succeeded. Errors before the run return directly, without /unpair, because no /pair request
// has been sent by then.
HostClient::Result<void> HostClient::pair(const PemBlock& client_certificate,
                                          const PemBlock& client_private_key,
                                          std::string device_name, const PairingPin& pin,
                                          const RandomSource& random) {
    const std::string http = http_address();
    // May refresh if nothing is cached yet; the machine needs the host's version before it can be
    // created.
    auto version = app_version();
    if (!version) return tl::unexpected(std::move(version.error()));
    auto https = https_address();
    if (!https) return tl::unexpected(std::move(https.error()));
    const ClientInfo info = ClientInfo::make(unique_id_);
    HostHttpClient setup = pairing_http_client_new();
    auto machine = ClientPairing::create(client_certificate, client_private_key, *version,
                                         std::move(device_name), pin, random);
    if (!machine) return tl::unexpected(HostClientError::pairing(std::move(machine.error())));

    // Empty until the machine names the server certificate. It doubles as the sign that setup is
    // pinned, which HTTPS requests and the final step require.
    std::optional<PemBlock> pinned_certificate;
    const auto run = [&]() -> Result<void> {
        for (;;) {
            // Each turn performs one output of the machine. The exchanges feed the answer back
            // before the next poll, and the loop ends only through a return.
            auto output = machine->poll_output();
            if (!output) return tl::unexpected(HostClientError::pairing(std::move(output.error())));
            if (auto* send = std::get_if<PairingSendHttp>(&*output)) {
                if (auto sent = exchange(*machine, false, setup, info, http, send->request); !sent)
                    return sent;
            } else if (auto* pin_it = std::get_if<PairingSetServerIdentifier>(&*output)) {
                // The pinned client is built before setup is replaced, so if this fails the
                // /unpair request still has the earlier client to go out with.
                auto pinned = with_certificates(client_private_key, client_certificate,
                                                pin_it->identifier.certificate);
                if (!pinned) {
                    return tl::unexpected(HostClientError::backend(
                        HttpClientError::transport(std::move(pinned.error()))));
                }
                setup = std::move(*pinned);
                // Moved only after with_certificates has used the certificate; it is kept for the
                // PairingInfo stored at the end.
                pinned_certificate = std::move(pin_it->identifier.certificate);
            } else if (auto* secure = std::get_if<PairingSendHttps>(&*output)) {
                // Until the certificate is known setup is not pinned, so an HTTPS request at this
                // point is refused instead of sent.
                if (!pinned_certificate) {
                    return broken_contract(
                        "ClientPairing didn't set ServerIdentifier but tried to make a https "
                        "request");
                }
                if (auto sent = exchange(*machine, true, setup, info, *https, secure->request);
                    !sent)
                    return sent;
            } else {
                // The remaining kind of output ends the run. Without a certificate there would be
                // no complete PairingInfo to store.
                if (!pinned_certificate)
                    return broken_contract("PairingClient didn't set a server identifier");
                State::CacheWrite cache(state_->cache);
                if (cache.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
                cache->pairing = PairingInfo{client_certificate, client_private_key,
                                             std::move(*pinned_certificate)};
                return {};
            }
        }
    };

    // Every failure of run passes here, a poisoned cache included. The request uses setup as the
    // run left it, and the caller gets the run's error whatever the host answers.
    if (auto paired = run(); !paired) {
        // The host may hold a half-made pairing; the answer to this request is not examined.
        (void)send_http<UnpairResponse>(setup, info, http, "/unpair", build_unpair_request,
                                        parse_unpair_response);
        return paired;
    }
    {
        // The cache guard ended with run, so the agent lock is taken alone here. The block frees
        // it again before refresh, which needs both locks.
        State::AgentGuard agent(state_->agent);
        if (agent.poisoned()) return tl::unexpected(HostClientError::of(Kind::Poisoned));
        *agent = std::move(setup);
    }
    // Replaces the answers cached before pairing and fetches the app list. If it fails the caller
    // gets an error, but the pairing and the new client stay installed and no /unpair is sent.
    if (auto refreshed = refresh(); !refreshed)
        return tl::unexpected(HostClientError::backend(std::move(refreshed.error())));
    return {};
}

}  // namespace tessaline::host
