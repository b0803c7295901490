// The pairing state machine fed host answers built from the input: the certificate read with
// d2i_X509, the decryption of the host's challenge answer and its length checks, the hash and
// signature checks. Input: chunks of [kind][length, 2 bytes LE][bytes], one per request the
// machine sends; kind picks the answer's phase and, with bit 4, its "paired" flag. Seeds carry
// a real host certificate, so mutations reach the phases behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "client_pairing.h"
#include "tessaline/host/crypto.h"

using namespace tessaline;
using namespace tessaline::host;

namespace {

const ClientIdentity& identity() {
    static const ClientIdentity id = [] {
        auto made = crypto::generate_client_identity();
        if (!made) std::abort();
        return *made;
    }();
    return id;
}

// The same bytes every run, so a finding replays.
tl::expected<void, ErrorStack> fixed_random(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return {};
}

PairResponse answer_of(std::uint8_t kind, std::vector<std::uint8_t> bytes) {
    const bool paired = kind & 0x10;
    switch (kind % 4) {
        case 0: {
            PairPhase1Response r{paired, std::nullopt};
            if (!(kind & 0x20)) r.certificate = PemBlock{"CERTIFICATE", {}, std::move(bytes)};
            return r;
        }
        case 1:
            return PairPhase2Response{paired, std::move(bytes)};
        case 2:
            return PairPhase3Response{paired, std::move(bytes)};
        default:
            return PairPhase4Response{paired};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto pin = PairingPin::from_digits({1, 2, 3, 4});
    const ServerVersion version{data[0] & 1 ? 7 : 6, 1, 431, 0, ServerType::NvidiaGameStream};
    auto pairing = ClientPairing::create(identity().certificate, identity().private_key, version,
                                         "fuzz", *pin, fixed_random);
    if (!pairing) return 0;
    std::size_t at = 1;
    for (int step = 0; step < 16; ++step) {
        const auto output = pairing->poll_output();
        if (!output || std::holds_alternative<PairingSuccess>(*output)) break;
        if (std::holds_alternative<PairingSetServerIdentifier>(*output)) continue;
        if (at + 3 > size) break;
        const std::uint8_t kind = data[at];
        const std::size_t length =
            std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (!pairing->handle_response(answer_of(kind, std::move(bytes)))) break;
    }
    return 0;
}
