// PEM blocks: certificates and keys travel between the parts of the host client in this form.
// There is one writer, and it ends every line with CR LF and wraps at 64 columns, because pairing
// and the stored host records need that form (OpenSSL itself writes LF).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessaline::host {

struct PemBlock {
    std::string tag;                                           // "CERTIFICATE", "PRIVATE KEY"
    std::vector<std::pair<std::string, std::string>> headers;  // RFC 1421 headers, in order
    std::vector<std::uint8_t> contents;                        // DER bytes

    bool holds_key() const;  // a private-key tag: its contents are never printed
    bool operator==(const PemBlock&) const = default;
};

struct PemError {
    std::string text;
    std::string message() const { return text; }
};

// Reads the first block of `text`; LF and CR LF line ends are both accepted.
tl::expected<PemBlock, PemError> pem_parse(std::string_view text);
std::string pem_write(const PemBlock& block);

// Diagnostic form: tag, headers and the contents' length; key contents show as redacted.
std::string pem_debug(const PemBlock& block);

}  // namespace tessaline::host
