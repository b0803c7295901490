// The host client's cryptography on OpenSSL: the primitives of PIN pairing and the client
// identity (an RSA-2048 key and a self-signed X.509 v3 certificate) presented to every host.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "tessaline/host/pem.h"

namespace tessaline::host {

// OpenSSL's error list of a failed call.
struct ErrorStack {
    struct Entry {
        std::string library;
        std::string function;
        std::string reason;
        std::string file;
        int line = 0;
        std::string data;
    };
    std::vector<Entry> entries;

    // Takes (and clears) the calling thread's OpenSSL error queue.
    static ErrorStack take();
    std::string message() const;
    std::string debug() const;
};

struct ClientIdentity {
    PemBlock certificate;  // "CERTIFICATE"
    PemBlock private_key;  // "PRIVATE KEY" (PKCS#8)
};
std::string describe(const ClientIdentity& identity);  // the key shows as redacted

namespace crypto {

tl::expected<void, ErrorStack> random_bytes(std::span<std::uint8_t> out);
// SHA-256 into 32 bytes, or SHA-1 into 20; any other output length is a programming error.
void hash(bool sha256, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
// AES-128-ECB without padding, update step only: whole 16-byte blocks in, the same out; a
// trailing partial block gives nothing. `key` must hold at least 16 bytes.
tl::expected<std::vector<std::uint8_t>, ErrorStack> encrypt_aes(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext);
tl::expected<std::vector<std::uint8_t>, ErrorStack> decrypt_aes(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext);
// The bytes of the certificate's signatureValue.
tl::expected<std::vector<std::uint8_t>, ErrorStack> client_signature(const PemBlock& certificate);
tl::expected<std::vector<std::uint8_t>, ErrorStack> server_signature(const PemBlock& certificate);
// RSA/SHA-256 (PKCS#1 v1.5). A signature that does not match is false; only other failures are
// errors.
tl::expected<bool, ErrorStack> verify_signature(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> signature,
                                                const PemBlock& certificate);
tl::expected<std::vector<std::uint8_t>, ErrorStack> sign_data(const PemBlock& private_key,
                                                              std::span<const std::uint8_t> data);
tl::expected<ClientIdentity, ErrorStack> generate_client_identity();

}  // namespace crypto
}  // namespace tessaline::host
