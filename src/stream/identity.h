// The client identity (client.crt and client.key in the stream folder) and the host records
// (hosts/<record name>.crt): the two sides of the trust between this client and its hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tessaline/host/crypto.h"
#include "tessaline/host/pem.h"

namespace pelsar::stream {

using tessaline::host::ClientIdentity;
using tessaline::host::PemBlock;

struct IdentityError {
    enum class Kind { Io, Pem, Crypto };
    Kind kind;
    std::string detail;
};
// "kimlik dosyası okunamadı/yazılamadı: {}", "kimlik dosyası bozuk: {}", "kimlik üretilemedi: {}".
std::string identity_error_text(const IdentityError& error);

// Reads both files, or makes and writes a new identity when either is missing; a corrupt file
// is reported, never replaced. client.key is 0600 from its first byte in a 0700 folder.
tl::expected<ClientIdentity, IdentityError> load_or_create_client_identity(
    const std::filesystem::path& stream_dir);

// The unique id sent with every host request: FNV-1a (64 bit) of the certificate's PEM text,
// 16 upper-case hex digits.
std::string unique_id_of(const PemBlock& certificate);

// None when no record file exists.
tl::expected<std::optional<PemBlock>, IdentityError> load_host_certificate(
    const std::filesystem::path& stream_dir, std::string_view host);
tl::expected<void, IdentityError> store_host_certificate(const std::filesystem::path& stream_dir,
                                                         std::string_view host,
                                                         const PemBlock& certificate);

}  // namespace pelsar::stream
