/*
 * Keeps the client's key pair and one certificate per host as PEM files under the stream folder.
 * Loading tells a missing file from a damaged one: a missing client file leads to a new identity
 * and a missing host record to an empty result, while a damaged file is an error. Failures are
 * sorted into I/O, PEM and crypto kinds, which identity_error_text turns into the message for the
 * user.
 */
#include "identity.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/file_perms.h"
#include "stream/manager.h"

namespace pelsar::stream {
namespace {

namespace fs = std::filesystem;
using Fail = tl::unexpected<IdentityError>;

// The I/O error of the call that just failed, with the path it concerned.
IdentityError io_error(const fs::path& path) {
    // The cause comes from errno, so this has to run before another call can change it.
    return {IdentityError::Kind::Io,
            fmt::format("{}: {}", path.string(),
                        std::error_code(errno, std::generic_category()).message())};
}

// Public files (the certificates): created or truncated with the default mode.
bool write_public(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the returned state.
    out.close();
    return static_cast<bool>(out);
}

tl::expected<PemBlock, IdentityError> read_pem(const fs::path& path) {
    auto bytes = platform::read_file_bytes(path);
    if (!bytes) return Fail(io_error(path));
    auto block = tessaline::host::pem_parse(*bytes);
    if (!block)
        return Fail(IdentityError{IdentityError::Kind::Pem,
                                  fmt::format("{}: {}", path.string(), block.error().message())});
    return std::move(*block);
}

// The error_code overload reports trouble without throwing; a path whose status cannot be read
// counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string identity_error_text(const IdentityError& error) {
    switch (error.kind) {
        case IdentityError::Kind::Io:
            return fmt::format("kimlik dosyası okunamadı/yazılamadı: {}", error.detail);
        case IdentityError::Kind::Pem:
            return fmt::format("kimlik dosyası bozuk: {}", error.detail);
        case IdentityError::Kind::Crypto:
            // Leaves the switch for the final return, which also gives the function a value on
            // every path.
            break;
    }
    return fmt::format("kimlik üretilemedi: {}", error.detail);
}

tl::expected<ClientIdentity, IdentityError> load_or_create_client_identity(
    const fs::path& stream_dir) {
    const fs::path cert_path = stream_dir / "client.crt";
    const fs::path key_path = stream_dir / "client.key";
    // The two files are useful only as a pair. If client.crt exists but client.key does not, a new
    // pair is made and the existing certificate is overwritten.
    if (is_file(cert_path) && is_file(key_path)) {
        auto certificate = read_pem(cert_path);
        if (!certificate) return Fail(certificate.error());
        auto key = read_pem(key_path);
        if (!key) return Fail(key.error());
        return ClientIdentity{std::move(*certificate), std::move(*key)};
    }
    auto identity = tessaline::host::crypto::generate_client_identity();
    if (!identity)
        return Fail(IdentityError{IdentityError::Kind::Crypto, identity.error().message()});
    if (!platform::create_private_dirs(stream_dir)) return Fail(io_error(stream_dir));
    // The key is private from its first byte: a 0600 file renamed into place.
    if (!platform::replace_file_private(key_path,
                                        tessaline::host::pem_write(identity->private_key)))
        return Fail(io_error(key_path));
    if (!write_public(cert_path, tessaline::host::pem_write(identity->certificate)))
        return Fail(io_error(cert_path));
    return std::move(*identity);
}

std::string unique_id_of(const PemBlock& certificate) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The unsigned type keeps each byte in 0 to 255 before the XOR, and the product wraps at 64
    // bits as unsigned arithmetic defines. The id depends on the certificate alone, so it changes
    // only when the identity does.
    for (unsigned char byte : tessaline::host::pem_write(certificate)) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    // Pads with zeros to a fixed width: a hash of 0xAB gives 00000000000000AB.
    return fmt::format("{:016X}", hash);
}

tl::expected<std::optional<PemBlock>, IdentityError> load_host_certificate(
    const fs::path& stream_dir, std::string_view host) {
    const fs::path path = host_certificate_path(stream_dir, host);
    if (!is_file(path)) return std::optional<PemBlock>();
    auto block = read_pem(path);
    // Must not be turned into "no record": pairing would then take the host as new and overwrite
    // the file without a comparison.
    if (!block) return Fail(block.error());
    return std::optional<PemBlock>(std::move(*block));
}

// Replaces an existing record without looking at it; the comparison with the old certificate is up
// to the caller, as pair_once does before calling this.
tl::expected<void, IdentityError> store_host_certificate(const fs::path& stream_dir,
                                                         std::string_view host,
                                                         const PemBlock& certificate) {
    const fs::path path = host_certificate_path(stream_dir, host);
    // The folder for host records is created on demand, so the first pairing needs no earlier
    // setup.
    if (!platform::create_private_dirs(path.parent_path()))
        return Fail(io_error(path.parent_path()));
    if (!write_public(path, tessaline::host::pem_write(certificate))) return Fail(io_error(path));
    return {};
}

}  // namespace pelsar::stream
