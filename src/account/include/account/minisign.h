// Checking installer signatures made with minisign: the public key and signature files, both
// signature kinds (the legacy one over the data and the one over its BLAKE2b-512 hash), the key
// id, and the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelsar::account {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 hash of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Lenient standard base64: tab, line feed, form feed, carriage return, space and "=" are
// skipped; left-over bits at the end are dropped. Errors: "base64 çözülemedi", "imza metni
// utf-8 değil".
tl::expected<std::string, std::string> decode_signature_text(std::string_view text);

// The raw bytes of lenient base64, for the lines inside the files.
tl::expected<std::string, std::string> decode_base64(std::string_view text);

tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text);
tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

tl::expected<void, std::string> minisign_verify(std::string_view data, const MinisignKey& key,
                                                const MinisignSignature& signature);

// Key and signature as the update record carries them (base64 of the files' text); the errors
// carry the texts the install step answers.
tl::expected<void, std::string> verify_update_signature(std::string_view data,
                                                        std::string_view signature_text,
                                                        std::string_view key_text);

std::string hex_lower(std::string_view bytes);

}  // namespace pelsar::account
