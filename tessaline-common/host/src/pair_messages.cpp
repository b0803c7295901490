/*
 * Turns pairing records into query pairs, turns the host's XML answers back into records, and
 * renders both for the log. A request variant is visited once and its phase decides which pairs
 * are appended. An answer passes the XML parse, the root check and the paired flag before a word
 * search picks the record to fill. Failures travel as ResponseError values through the Result
 * alias, and the first one ends the parse. Nothing here keeps state between calls; the order of
 * phases is enforced by ClientPairing.
 */
#include "pair_messages.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessaline::host {
namespace {

template <typename T>
using Result = tl::expected<T, ResponseError>;

// Merges several lambdas into one visitor, and std::visit picks the lambda by the alternative's
// type. The visitors here have no catch-all lambda, so adding a phase to a variant stops the build
// until it is handled in each visitor.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string bytes_debug(std::size_t length) {
    return fmt::format("<{} bytes>", length);
}

// Only the number 1 counts as paired: 0 or 2 gives false, which is a valid answer and not an
// error. Text that does not parse as an integer is an error.
Result<bool> read_paired(XmlElement root) {
    auto text = xml_child_text(root, "paired");
    if (!text) return tl::unexpected(text.error());
    auto number = parse_i32(*text);
    if (!number) return tl::unexpected(ResponseError::integer(number.error()));
    return *number == 1;
}

Result<std::vector<std::uint8_t>> read_hex(XmlElement root, std::string_view name) {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    auto bytes = hex_decode(*text);
    if (!bytes) return tl::unexpected(ResponseError::hex(bytes.error()));
    // The vector sits inside the expected, so the explicit move hands over its buffer instead of
    // copying it.
    return std::move(*bytes);
}

// An absent element is a success holding an empty optional, which the state machine later refuses
// as "no certificate". An element that is present must pass three layers, hex, UTF-8 and PEM, and
// a failure in one of them is an error.
Result<std::optional<PemBlock>> read_certificate(XmlElement root) {
    if (!xml_has_child(root, "plaincert")) return std::optional<PemBlock>();
    auto bytes = read_hex(root, "plaincert");
    if (!bytes) return tl::unexpected(bytes.error());
    // This view borrows from bytes. That is fine because pem_parse copies the tag, headers and
    // contents into the block it returns.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!pelsar::utf8::is_valid(text)) {
        return tl::unexpected(ResponseError::utf8("the certificate is not UTF-8 text"));
    }
    auto block = pem_parse(text);
    if (!block) return tl::unexpected(ResponseError::pem(block.error()));
    return std::optional<PemBlock>(std::move(*block));
}

}  // namespace

void append_pair_query(Query& query, const PairRequest& request) {
    std::visit(Overloaded{
                   [&](const PairPhase1Request& r) {
                       query.append_pair("devicename", r.device_name);
                       query.append_pair("updateState", "1");
                       query.append_pair("phrase", "getservercert");
                       query.append_pair("salt", hex_upper(r.salt));
                       // The hex covers the PEM text, not the decoded certificate, so the value
                       // begins with 2D2D2D2D2D for the five dashes. A change to the line ends or
                       // line width in pem_write therefore changes what the host receives. The
                       // string needs a name because the span below points into it.
                       const std::string pem = pem_write(r.client_certificate);
                       query.append_pair(
                           "clientcert",
                           hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()),
                                               pem.size())));
                   },
                   [&](const PairPhase2Request& r) {
                       query.append_pair("devicename", r.device_name);
                       query.append_pair("updateState", "1");
                       query.append_pair("clientchallenge", hex_upper(r.encrypted_challenge));
                   },
                   [&](const PairPhase3Request& r) {
                       query.append_pair("devicename", r.device_name);
                       query.append_pair("updateState", "1");
                       query.append_pair("serverchallengeresp",
                                         hex_upper(r.encrypted_challenge_response_hash));
                   },
                   [&](const PairPhase4Request& r) {
                       query.append_pair("devicename", r.device_name);
                       query.append_pair("updateState", "1");
                       query.append_pair("clientpairingsecret", hex_upper(r.client_pairing_secret));
                   },
                   [&](const PairPhase5Request& r) {
                       // Here the phrase goes before the device name, the reverse of phase 1.
                       query.append_pair("phrase", "pairchallenge");
                       query.append_pair("devicename", r.device_name);
                       query.append_pair("updateState", "1");
                   },
               },
               request);
}

// The paired flag is read before the phase is known, so an answer without a readable flag fails
// whatever else it carries.
Result<PairResponse> parse_pair_response(std::string_view text) {
    const auto contains = [&](std::string_view word) {
        return text.find(word) != std::string_view::npos;
    };
    auto doc = parse_xml(text);
    if (!doc) return tl::unexpected(doc.error());
    auto root = check_response_root(*doc);
    if (!root) return tl::unexpected(root.error());
    auto paired = read_paired(*root);
    if (!paired) return tl::unexpected(paired.error());

    // The word picks the branch, but the element is looked up under the root. If the word occurs
    // elsewhere in the body, the result is still a phase 1 record, with no certificate.
    if (contains("plaincert")) {
        auto certificate = read_certificate(*root);
        if (!certificate) return tl::unexpected(certificate.error());
        return PairPhase1Response{*paired, std::move(*certificate)};
    }
    // Once the word is found there is no way back to the later readings: an element that cannot be
    // read ends the parse with an error.
    if (contains("challengeresponse")) {
        auto bytes = read_hex(*root, "challengeresponse");
        if (!bytes) return tl::unexpected(bytes.error());
        return PairPhase2Response{*paired, std::move(*bytes)};
    }
    if (contains("pairingsecret")) {
        auto bytes = read_hex(*root, "pairingsecret");
        if (!bytes) return tl::unexpected(bytes.error());
        return PairPhase3Response{*paired, std::move(*bytes)};
    }
    // A host that turns down an early phase without sending a payload word also lands here. The
    // state machine then refuses the record as "wrong response", before it looks at the paired
    // flag.
    return PairPhase4Response{*paired};
}

// Doubled braces print as single ones, and {:?} quotes and escapes the device name, so control
// characters in it cannot break up a log line.
std::string describe(const PairRequest& request) {
    return std::visit(
        Overloaded{
            [](const PairPhase1Request& r) {
                return fmt::format(
                    "Phase1(PairPhase1Request {{ device_name: {:?}, salt: {}, client_certificate: "
                    "{} }})",
                    r.device_name, bytes_debug(r.salt.size()), pem_debug(r.client_certificate));
            },
            [](const PairPhase2Request& r) {
                return fmt::format(
                    "Phase2(PairPhase2Request {{ device_name: {:?}, encrypted_challenge: {} }})",
                    r.device_name, bytes_debug(r.encrypted_challenge.size()));
            },
            [](const PairPhase3Request& r) {
                return fmt::format(
                    "Phase3(PairPhase3Request {{ device_name: {:?}, "
                    "encrypted_challenge_response_hash: {} }})",
                    r.device_name, bytes_debug(r.encrypted_challenge_response_hash.size()));
            },
            [](const PairPhase4Request& r) {
                return fmt::format(
                    "Phase4(PairPhase4Request {{ device_name: {:?}, client_pairing_secret: {} }})",
                    r.device_name, bytes_debug(r.client_pairing_secret.size()));
            },
            [](const PairPhase5Request& r) {
                return fmt::format("Phase5(PairPhase5Request {{ device_name: {:?} }})",
                                   r.device_name);
            },
        },
        request);
}

std::string describe(const PairResponse& response) {
    return std::visit(
        Overloaded{
            [](const PairPhase1Response& r) {
                // The certificate goes through pem_debug, which prints its tag, headers and size
                // but not its bytes.
                return fmt::format(
                    "Phase1(PairPhase1Response {{ paired: {}, certificate: {} }})", r.paired,
                    r.certificate ? "Some(" + pem_debug(*r.certificate) + ")" : "None");
            },
            [](const PairPhase2Response& r) {
                return fmt::format(
                    "Phase2(PairPhase2Response {{ paired: {}, encrypted_response: {} }})", r.paired,
                    bytes_debug(r.encrypted_response.size()));
            },
            [](const PairPhase3Response& r) {
                return fmt::format(
                    "Phase3(PairPhase3Response {{ paired: {}, server_pairing_secret: {} }})",
                    r.paired, bytes_debug(r.server_pairing_secret.size()));
            },
            [](const PairPhase4Response& r) {
                return fmt::format("Phase4(PairPhase4Response {{ paired: {} }})", r.paired);
            },
        },
        response);
}

}  // namespace tessaline::host
