/*
 * Runs the client side of PIN pairing as a state machine that does no network work itself. The
 * driver calls poll_output to learn what to do, performs it, and passes the host's answer to
 * handle_response, which prepares the next step. The step that sets the server identifier has no
 * answer, so poll_output is called again straight after it. Both calls take the state out of
 * state_ and put back the next one only when the step succeeds. A refusal or a call out of turn
 * leaves the Error state and a failed crypto call leaves no state, so a failed machine cannot be
 * resumed.
 */
#include "client_pairing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.h"

namespace tessaline::host {
namespace {

using pelsar::log::Field;
using pelsar::log::Level;
namespace st = pairing_state;

constexpr std::string_view kTarget = "tessaline_common::http::pair::client";
constexpr const char* kSpan = "tessaline::client::pairing";

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Gives null when the variant holds another alternative; step_response uses this to detect an
// answer that belongs to another phase.
template <typename T, typename V>
const T* as(const V& v) {
    return std::get_if<T>(&v);
}

// Decides whose turn it is: poll_output rejects these states and handle_response requires them. A
// new state that waits for the host must be added here, or its answer will be refused as
// unexpected.
bool awaits_response(const PairingState& s) {
    return std::holds_alternative<st::RecvPhase1>(s) || std::holds_alternative<st::RecvPhase2>(s) ||
           std::holds_alternative<st::RecvPhase3>(s) || std::holds_alternative<st::RecvPhase4>(s) ||
           std::holds_alternative<st::RecvPhase5>(s);
}

// A call the driver should never make: logged loudly and refused, the machine stays spent.
PairingError broken_contract(std::string_view what) {
    pelsar::log::emit(Level::Error, kTarget, "pairing contract broken",
                      {Field{"violation", std::string(what)}});
    // The caller gets the same kind as for an ordinary refusal; which rule was broken appears only
    // in the log.
    return PairingError::of(PairingError::Kind::Failed);
}

// The digest of `parts` laid into a zeroed 32-byte buffer: SHA-256 fills it, SHA-1 leaves the
// last 12 bytes zero.
st::Hash32 padded_hash(bool sha256, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> input;
    for (const auto part : parts) input.insert(input.end(), part.begin(), part.end());
    st::Hash32 out{};
    // The span is cut to the digest's own length, 32 or 20 bytes, so the rest of the buffer keeps
    // its zeros.
    crypto::hash(sha256, input, std::span(out).first(sha256 ? 32 : 20));
    return out;
}

}  // namespace

// Takes numeric values, not characters: 4 is accepted, while the character '4', which is 52, is
// rejected.
std::optional<PairingPin> PairingPin::from_digits(std::array<std::uint8_t, 4> digits) {
    for (const std::uint8_t d : digits) {
        if (d > 9) return std::nullopt;
    }
    return PairingPin(digits);
}

// Leading zeros survive, so the digits 0, 4, 2, 7 give "0427".
std::string PairingPin::text() const {
    std::string out;
    for (const std::uint8_t d : digits_) out.push_back(static_cast<char>('0' + d));
    return out;
}

// The private key is replaced by fixed text and is not even passed to pem_debug, so its tag and
// headers stay out of the log too.
std::string describe(const PairingInfo& info) {
    return fmt::format(
        "PairingInfo {{ client_certificate: {}, client_private_key: <redacted>, "
        "server_certificate: {} }}",
        pem_debug(info.client_certificate), pem_debug(info.server_certificate));
}

std::string describe(const PairingOutput& output) {
    return std::visit(Overloaded{
                          [](const PairingSendHttp& o) {
                              return "SendHttpPairRequest(" + describe(o.request) + ")";
                          },
                          [](const PairingSetServerIdentifier& o) {
                              return "SetServerIdentifier(" + describe(o.identifier) + ")";
                          },
                          [](const PairingSendHttps& o) {
                              return "SendHttpsPairRequest(" + describe(o.request) + ")";
                          },
                          [](const PairingSuccess&) { return std::string("Success"); },
                      },
                      output);
}

// The table is indexed by the position of the alternative in PairingState. Inserting or reordering
// a state there needs the same change here, otherwise the log shows wrong names or the index runs
// past the end.
std::string_view state_name(const PairingState& state) {
    static constexpr std::string_view kNames[] = {
        "Error",      "SendPhase1", "RecvPhase1", "SendPhase2", "RecvPhase2",
        "SendPhase3", "RecvPhase3", "SendPhase4", "RecvPhase4", "SetCertificate",
        "SendPhase5", "RecvPhase5", "Success",
    };
    return kNames[state.index()];
}

// Draws the random values and derives the AES key from salt and PIN, so both are fixed for the
// whole run. A failed draw or a bad digit returns an error and no machine.
tl::expected<ClientPairing, PairingError> ClientPairing::create(
    PemBlock client_certificate, PemBlock client_private_key, const ServerVersion& version,
    std::string device_name, const PairingPin& pin, const RandomSource& random) {
    pelsar::log::Span span(kSpan);
    // An empty RandomSource selects the library generator; a caller can pass its own source to get
    // repeatable values.
    const RandomSource draw = random ? random : RandomSource(crypto::random_bytes);
    ClientPairing machine;
    st::Bytes16 challenge{};
    // The buffers are filled in a fixed order: salt, challenge, client secret. A source that
    // replays prepared bytes depends on this order.
    for (const std::span<std::uint8_t> buffer :
         {std::span<std::uint8_t>(machine.salt_), std::span<std::uint8_t>(challenge),
          std::span<std::uint8_t>(machine.client_secret_)}) {
        if (auto drawn = draw(buffer); !drawn)
            return tl::unexpected(PairingError::crypto(std::move(drawn.error())));
    }
    // The key input is the 16 salt bytes followed by the PIN as ASCII digits. For PIN 0427 the
    // last four bytes are 0x30 0x34 0x32 0x37.
    std::array<std::uint8_t, 20> seed{};
    std::copy(machine.salt_.begin(), machine.salt_.end(), seed.begin());
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t digit = pin.digits()[i];
        if (digit > 9) return tl::unexpected(broken_contract("a pin digit between 0-9"));
        seed[16 + i] = static_cast<std::uint8_t>('0' + digit);
    }
    // The host's major version selects the digest for the key and for the later hashes: 6 uses
    // SHA-1, 7 and above use SHA-256.
    machine.use_sha256_ = version.major >= 7;
    const st::Hash32 digest = padded_hash(machine.use_sha256_, {seed});
    // The key is the first 16 bytes of the digest. Both digests are longer than that, so the zero
    // padding of a SHA-1 result does not reach the key.
    std::copy_n(digest.begin(), 16, machine.aes_key_.begin());
    // The seed contains the PIN. OPENSSL_cleanse is used because a plain memset just before the
    // buffer dies may be optimised away.
    OPENSSL_cleanse(seed.data(), seed.size());
    machine.client_certificate_ = std::move(client_certificate);
    machine.client_private_key_ = std::move(client_private_key);
    machine.device_name_ = std::move(device_name);
    // The challenge travels inside the states rather than in a member, and is last needed when the
    // phase 3 answer is checked.
    machine.state_ = st::SendPhase1{challenge};
    return machine;
}

// Empty once the success output has been handed out, or after a crypto call has failed during a
// step.
std::optional<std::string_view> ClientPairing::state() const {
    if (!state_) return std::nullopt;
    return state_name(*state_);
}

// Validates the call order, then lets step_output do the work. The checks sit in a lambda so that
// each way out reaches the single logging block below.
tl::expected<PairingOutput, PairingError> ClientPairing::poll_output() {
    pelsar::log::Span outer(kSpan);
    pelsar::log::Span span("poll_output", {Field{"state", std::string(state().value_or("None"))}});
    tl::expected<PairingOutput, PairingError> result =
        [&]() -> tl::expected<PairingOutput, PairingError> {
        if (!state_)
            return tl::unexpected(
                broken_contract("no state found inside of ClientPairing, this is a bug!"));
        if (std::holds_alternative<st::Error>(*state_)) {
            return tl::unexpected(broken_contract(
                "The ClientPairing implementation already errored. It cannot be used again!"));
        }
        // The previous request still waits for its answer. Polling again is treated as a driver
        // error and ends the run instead of repeating the request.
        if (awaits_response(*state_)) {
            state_ = st::Error{};
            return tl::unexpected(
                broken_contract("After a call to [ClientPairing::poll_output] "
                                "[ClientPairing::handle_response] must be called. "
                                "Please see the usage of ClientPairing."));
        }
        // Moving out of an optional leaves it engaged, so the reset is needed. It makes an early
        // return from step_output leave the machine without a state, and the next call then
        // reports that no state was found.
        PairingState current = std::move(*state_);
        state_.reset();
        return step_output(std::move(current));
    }();
    if (result) {
        pelsar::log::emit(Level::Debug, kTarget, "poll_output",
                          {Field{"return", describe(*result)}});
    } else {
        pelsar::log::emit(Level::Error, kTarget, "poll_output failed",
                          {Field{"error", result.error().message()}});
    }
    return result;
}

// Expects state_ to be empty and the state to be neither Error nor one that awaits a response;
// poll_output has ruled those out. That is why the code after the last branch can take Success for
// granted. Calls that can fail come before state_ is assigned.
tl::expected<PairingOutput, PairingError> ClientPairing::step_output(PairingState state) {
    const auto crypto_failed = [](ErrorStack e) {
        return tl::unexpected(PairingError::crypto(std::move(e)));
    };
    if (auto* s = std::get_if<st::SendPhase1>(&state)) {
        state_ = st::RecvPhase1{s->challenge};
        return PairingSendHttp{PairPhase1Request{device_name_, salt_, client_certificate_}};
    }
    if (auto* s = std::get_if<st::SendPhase2>(&state)) {
        // The plain challenge is kept in the next state because the host's hash is later
        // recomputed over it.
        auto encrypted = crypto::encrypt_aes(aes_key_, s->challenge);
        if (!encrypted) return crypto_failed(std::move(encrypted.error()));
        state_ = st::RecvPhase2{s->challenge, std::move(s->server_certificate)};
        return PairingSendHttp{PairPhase2Request{device_name_, std::move(*encrypted)}};
    }
    if (auto* s = std::get_if<st::SendPhase3>(&state)) {
        auto signature = crypto::client_signature(client_certificate_);
        if (!signature) return crypto_failed(std::move(signature.error()));
        // On SHA-1 hosts the 20-byte digest goes out zero-padded to 32 bytes, so that it fills
        // whole AES blocks like the SHA-256 one; a 16-byte cut would lose digest bytes.
        const st::Hash32 hash =
            padded_hash(use_sha256_, {s->server_challenge, *signature, client_secret_});
        auto encrypted = crypto::encrypt_aes(aes_key_, hash);
        if (!encrypted) return crypto_failed(std::move(encrypted.error()));
        // The host's hash from phase 2 cannot be checked yet, since it also covers the host's
        // secret, which arrives with the next answer.
        state_ =
            st::RecvPhase3{s->challenge, std::move(s->server_certificate), s->server_response_hash};
        return PairingSendHttp{PairPhase3Request{device_name_, std::move(*encrypted)}};
    }
    if (auto* s = std::get_if<st::SendPhase4>(&state)) {
        auto signature = crypto::sign_data(client_private_key_, client_secret_);
        if (!signature) return crypto_failed(std::move(signature.error()));
        // Sends the secret followed directly by its signature, with no length between them. The
        // host's own pairing secret is laid out the same way and is split in step_response.
        std::vector<std::uint8_t> secret(client_secret_.begin(), client_secret_.end());
        secret.insert(secret.end(), signature->begin(), signature->end());
        state_ = st::RecvPhase4{std::move(s->server_certificate)};
        return PairingSendHttp{PairPhase4Request{device_name_, std::move(secret)}};
    }
    // This output needs no answer, so the machine moves on to another sending state and the driver
    // polls again. It comes before phase 5 so that the driver knows the host's certificate when it
    // makes the HTTPS request.
    if (auto* s = std::get_if<st::SetCertificate>(&state)) {
        state_ = st::SendPhase5{};
        return PairingSetServerIdentifier{ServerIdentifier{std::move(s->server_certificate)}};
    }
    if (std::holds_alternative<st::SendPhase5>(state)) {
        state_ = st::RecvPhase5{};
        return PairingSendHttps{PairPhase5Request{device_name_}};
    }
    // Success: the run is over and the machine keeps nothing.
    return PairingSuccess{};
}

// Mirrors poll_output: it checks the turn, takes the state out and logs the result. Success
// returns no value; the next instruction comes from poll_output.
tl::expected<void, PairingError> ClientPairing::handle_response(const PairResponse& response) {
    pelsar::log::Span outer(kSpan);
    pelsar::log::Span span("handle_response",
                           {Field{"response", describe(response)},
                            Field{"state", std::string(state().value_or("None"))}});
    tl::expected<void, PairingError> result = [&]() -> tl::expected<void, PairingError> {
        if (!state_)
            return tl::unexpected(
                broken_contract("no state found inside of ClientPairing, this is a bug!"));
        if (std::holds_alternative<st::Error>(*state_)) {
            return tl::unexpected(broken_contract(
                "The ClientPairing implementation already errored. It cannot be used again!"));
        }
        // An answer nobody asked for ends the run, even if the machine was otherwise ready to
        // send.
        if (!awaits_response(*state_)) {
            state_ = st::Error{};
            return tl::unexpected(
                broken_contract("A call to [ClientPairing::poll_output] was expected!"));
        }
        PairingState current = std::move(*state_);
        state_.reset();
        return step_response(std::move(current), response);
    }();
    if (result) {
        pelsar::log::emit(Level::Debug, kTarget, "handle_response");
    } else {
        pelsar::log::emit(Level::Error, kTarget, "handle_response failed",
                          {Field{"error", result.error().message()}});
    }
    return result;
}

// Logs the reason, moves the machine to Error and returns the plain Failed kind. The reason does
// not reach the caller.
PairingError ClientPairing::refuse(std::string_view reason, std::initializer_list<Field> extra) {
    std::vector<Field> fields{Field{"reason", std::string(reason)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    pelsar::log::emit(Level::Debug, kTarget, "pairing failed", std::span<const Field>(fields));
    state_ = st::Error{};
    return PairingError::of(PairingError::Kind::Failed);
}

// Checks the answer against the phase that was awaited, in the order record type, paired flag,
// content. Refusals go through refuse and leave Error; crypto failures return directly and leave
// state_ empty.
tl::expected<void, PairingError> ClientPairing::step_response(PairingState state,
                                                              const PairResponse& response) {
    const auto refused = [&](std::string_view reason, std::initializer_list<Field> extra = {}) {
        return tl::unexpected(refuse(reason, extra));
    };
    // Works for any of the response records because each has a paired member.
    const auto paired_of = [](const PairResponse& r) {
        return std::visit([](const auto& record) { return record.paired; }, r);
    };

    if (auto* s = std::get_if<st::RecvPhase1>(&state)) {
        const auto* answer = as<PairPhase1Response>(response);
        if (answer == nullptr) return refused("wrong response");
        if (!answer->paired) return refused("response.paired = false");
        if (!answer->certificate) return refused("no certificate");
        // The response is const, so the certificate is copied here; later states move it along. It
        // is not proven yet: the phase 3 checks tie it to the host's secret and to the PIN.
        state_ = st::SendPhase2{s->challenge, *answer->certificate};
        return {};
    }
    if (auto* s = std::get_if<st::RecvPhase2>(&state)) {
        const auto* answer = as<PairPhase2Response>(response);
        if (answer == nullptr) return refused("wrong response");
        if (!answer->paired) return refused("response.paired = false");
        auto decrypted = crypto::decrypt_aes(aes_key_, answer->encrypted_response);
        if (!decrypted) return tl::unexpected(PairingError::crypto(std::move(decrypted.error())));
        const std::size_t hash_length = use_sha256_ ? 32 : 20;
        // The plaintext holds the host's hash and then its 16-byte challenge: 32 + 16 = 48 bytes
        // with SHA-256, 20 + 16 = 36 with SHA-1. As 36 is not a whole number of AES blocks, the
        // size is checked as a minimum and extra bytes are ignored.
        const std::size_t expected = hash_length + 16;
        if (decrypted->size() < expected) {
            return refused("response is smaller than expected",
                           {Field{"len_got", std::to_string(decrypted->size())},
                            Field{"len_expected", std::to_string(expected)}});
        }
        // With SHA-1 the last 12 bytes stay zero, matching what padded_hash produces, so phase 3
        // can compare 32 bytes in both cases.
        st::Hash32 server_hash{};
        std::copy_n(decrypted->begin(), hash_length, server_hash.begin());
        st::Bytes16 server_challenge{};
        std::copy_n(decrypted->begin() + static_cast<std::ptrdiff_t>(hash_length), 16,
                    server_challenge.begin());
        OPENSSL_cleanse(decrypted->data(), decrypted->size());
        state_ = st::SendPhase3{s->challenge, std::move(s->server_certificate), server_hash,
                                server_challenge};
        return {};
    }
    if (auto* s = std::get_if<st::RecvPhase3>(&state)) {
        const auto* answer = as<PairPhase3Response>(response);
        if (answer == nullptr) return refused("wrong response");
        if (!answer->paired) return refused("response.paired = false");
        const std::vector<std::uint8_t>& secret = answer->server_pairing_secret;
        // The first 16 bytes are the host's secret and the rest is its signature. Exactly 16 bytes
        // pass this check and leave an empty signature for the verification to judge.
        if (secret.size() < 16) {
            return refused(
                "response.server_pairing_secret too short",
                {Field{"got_len", std::to_string(secret.size())}, Field{"expected_len", "16"}});
        }
        const std::span<const std::uint8_t> server_secret = std::span(secret).first(16);
        const std::span<const std::uint8_t> proof = std::span(secret).subspan(16);
        // Two outcomes must be kept apart: an error means the check could not be carried out,
        // while false means it ran and the signature does not fit the certificate.
        auto verified = crypto::verify_signature(server_secret, proof, s->server_certificate);
        if (!verified) return tl::unexpected(PairingError::crypto(std::move(verified.error())));
        if (!*verified)
            return refused("verify signature failed -> MITM likely -> cancelling pairing");
        auto server_sig = crypto::server_signature(s->server_certificate);
        if (!server_sig) return tl::unexpected(PairingError::crypto(std::move(server_sig.error())));
        // Recomputes the hash the host sent in phase 2 from the client's challenge, the
        // certificate's signature and the secret just revealed. The received copy was decrypted
        // with the key made from the PIN, so a different PIN yields different bytes and a
        // mismatch. Since the signature has already been verified, a wrong PIN is the likely
        // cause.
        const st::Hash32 expected =
            padded_hash(use_sha256_, {s->challenge, *server_sig, server_secret});
        // CRYPTO_memcmp takes the same time wherever the first difference lies.
        if (CRYPTO_memcmp(expected.data(), s->server_response_hash.data(), expected.size()) != 0) {
            // Called for its log entry and the move to Error; its Failed result is dropped so that
            // the caller can tell a wrong PIN from other refusals.
            refuse("server_response_hash != expected_response_hash, user likely entered wrong pin");
            return tl::unexpected(PairingError::of(PairingError::Kind::FailedWrongPin));
        }
        state_ = st::SendPhase4{std::move(s->server_certificate)};
        return {};
    }
    if (auto* s = std::get_if<st::RecvPhase4>(&state)) {
        if (as<PairPhase4Response>(response) == nullptr) return refused("wrong response");
        if (!paired_of(response)) return refused("response.paired = false");
        // The certificate is released to the driver only from here on, after the phase 3 checks
        // and the host's agreement in phase 4.
        state_ = st::SetCertificate{std::move(s->server_certificate)};
        return {};
    }
    // RecvPhase5: the paired-only answer.
    if (as<PairPhase4Response>(response) == nullptr) return refused("wrong response");
    if (!paired_of(response)) return refused("response.paired = false");
    // The next poll_output turns this into PairingSuccess and leaves the machine without a state.
    state_ = st::Success{};
    return {};
}

}  // namespace tessaline::host
