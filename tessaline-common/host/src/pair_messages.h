// One PIN-pairing phase on the wire: the pairs a /pair request carries after the client
// identification, and the host's answer read into a record for the pairing state machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "query.h"
#include "tessaline/host/pem.h"
#include "xml.h"

namespace tessaline::host {

struct PairPhase1Request {
    std::string device_name;
    std::array<std::uint8_t, 16> salt{};
    PemBlock client_certificate;
};
struct PairPhase2Request {
    std::string device_name;
    std::vector<std::uint8_t> encrypted_challenge;
};
struct PairPhase3Request {
    std::string device_name;
    std::vector<std::uint8_t> encrypted_challenge_response_hash;
};
struct PairPhase4Request {
    std::string device_name;
    std::vector<std::uint8_t> client_pairing_secret;
};
struct PairPhase5Request {
    std::string device_name;
};
using PairRequest = std::variant<PairPhase1Request, PairPhase2Request, PairPhase3Request,
                                 PairPhase4Request, PairPhase5Request>;

struct PairPhase1Response {
    bool paired = false;
    std::optional<PemBlock> certificate;
};
struct PairPhase2Response {
    bool paired = false;
    std::vector<std::uint8_t> encrypted_response;
};
struct PairPhase3Response {
    bool paired = false;
    std::vector<std::uint8_t> server_pairing_secret;
};
// The answer of phase 4 and of phase 5.
struct PairPhase4Response {
    bool paired = false;
};
using PairResponse =
    std::variant<PairPhase1Response, PairPhase2Response, PairPhase3Response, PairPhase4Response>;

// Appends the phase's pairs in wire order; byte values travel as upper-case hex.
void append_pair_query(Query& query, const PairRequest& request);

// The reading is chosen by words found anywhere in the body: "plaincert", then
// "challengeresponse", then "pairingsecret", else the paired-only answer.
tl::expected<PairResponse, ResponseError> parse_pair_response(std::string_view text);

// Diagnostic forms. Salts, challenges, hashes and secrets show only their length: they are the
// pairing's secrets or derived from them.
std::string describe(const PairRequest& request);
std::string describe(const PairResponse& response);

}  // namespace tessaline::host
