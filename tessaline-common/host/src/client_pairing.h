// The client side of the five-phase PIN pairing, without any I/O of its own: the driver asks
// poll_output what to do next, sends the request it is given and hands the parsed answer back
// through handle_response. Phases 1 to 4 travel over plain HTTP; phase 5 over HTTPS pinned to
// the certificate the host showed in phase 1. A wrong PIN shows as a hash mismatch in phase 3.
//
// A call out of order is a broken contract of the driver. It is logged and answered with the
// error Failed, and the machine is spent: the program goes on.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "base/log.h"
#include "pair_messages.h"
#include "tessaline/host/crypto.h"
#include "tessaline/host/errors.h"
#include "tessaline/host/pairing.h"
#include "tessaline/host/pem.h"
#include "tessaline/host/server_info.h"
#include "xml.h"

namespace tessaline::host {

struct PairingSendHttp {
    PairRequest request;
};
struct PairingSetServerIdentifier {
    ServerIdentifier identifier;
};
struct PairingSendHttps {
    PairRequest request;
};
struct PairingSuccess {};
using PairingOutput =
    std::variant<PairingSendHttp, PairingSetServerIdentifier, PairingSendHttps, PairingSuccess>;
std::string describe(const PairingOutput& output);

namespace pairing_state {
using Bytes16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
struct Error {};
struct SendPhase1 {
    Bytes16 challenge;
};
struct RecvPhase1 {
    Bytes16 challenge;
};
struct SendPhase2 {
    Bytes16 challenge;
    PemBlock server_certificate;
};
struct RecvPhase2 {
    Bytes16 challenge;
    PemBlock server_certificate;
};
struct SendPhase3 {
    Bytes16 challenge;
    PemBlock server_certificate;
    Hash32 server_response_hash;
    Bytes16 server_challenge;
};
struct RecvPhase3 {
    Bytes16 challenge;
    PemBlock server_certificate;
    Hash32 server_response_hash;
};
struct SendPhase4 {
    PemBlock server_certificate;
};
struct RecvPhase4 {
    PemBlock server_certificate;
};
struct SetCertificate {
    PemBlock server_certificate;
};
struct SendPhase5 {};
struct RecvPhase5 {};
struct Success {};
}  // namespace pairing_state

using PairingState =
    std::variant<pairing_state::Error, pairing_state::SendPhase1, pairing_state::RecvPhase1,
                 pairing_state::SendPhase2, pairing_state::RecvPhase2, pairing_state::SendPhase3,
                 pairing_state::RecvPhase3, pairing_state::SendPhase4, pairing_state::RecvPhase4,
                 pairing_state::SetCertificate, pairing_state::SendPhase5,
                 pairing_state::RecvPhase5, pairing_state::Success>;
// The variant's name only: what a state holds is secret.
std::string_view state_name(const PairingState& state);

class ClientPairing {
  public:
    // Draws the salt, the challenge and the client secret, in that order. SHA-256 when the
    // host's major version is 7 or more, else SHA-1.
    static tl::expected<ClientPairing, PairingError> create(
        PemBlock client_certificate, PemBlock client_private_key, const ServerVersion& version,
        std::string device_name, const PairingPin& pin, const RandomSource& random = {});

    tl::expected<PairingOutput, PairingError> poll_output();
    tl::expected<void, PairingError> handle_response(const PairResponse& response);

    // Nothing once the machine has handed out Success or lost its state to a crypto failure.
    std::optional<std::string_view> state() const;

  private:
    ClientPairing() = default;
    tl::expected<PairingOutput, PairingError> step_output(PairingState state);
    tl::expected<void, PairingError> step_response(PairingState state,
                                                   const PairResponse& response);
    PairingError refuse(std::string_view reason,
                        std::initializer_list<pelsar::log::Field> extra = {});

    PemBlock client_certificate_;
    PemBlock client_private_key_;
    std::string device_name_;
    std::optional<PairingState> state_;
    std::array<std::uint8_t, 16> salt_{};
    std::array<std::uint8_t, 16> aes_key_{};
    std::array<std::uint8_t, 16> client_secret_{};
    bool use_sha256_ = false;
};

}  // namespace tessaline::host
