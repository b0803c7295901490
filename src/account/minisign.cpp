/*
 * Checks an update's minisign signature with libsodium. Key and signature arrive as base64 of
 * whole minisign files, so each is decoded to its file text, split into lines, and the base64
 * lines inside are decoded again into fixed-size binary fields. The signature must then name the
 * key's id, match the data and vouch for its trusted comment, in that order. The first failure
 * ends the check and comes back as a text.
 */
#include "account/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace pelsar::account {
namespace {

// 'A' gives 0, 'a' 26 and '0' 52; '-' and '_' of the URL alphabet give -1 like any other stranger.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The lines of a file without their line ends; blank lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the caller keeps that text alive while it uses them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Without a further newline `nl` is npos and substr takes the whole rest, so a last line
        // with no line end still counts.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

bool sodium_ready() {
    // sodium_init answers 1 when the library is already initialised, so just a negative result is
    // a failure. The static keeps the first answer for the whole process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// Gathers four characters of 6 bits into 24 bits and writes three bytes. "TWFu" has the values 19,
// 22, 5 and 46, which make 0x4D616E, "Man". White space and '=' are skipped wherever they stand.
tl::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
        const int v = base64_value(c);
        if (v < 0) return tl::unexpected(std::string("base64 çözülemedi"));
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two left-over characters hold 12 bits, one byte and 4 spare bits: "TQ" makes 0x4D0, and the
    // shift leaves 0x4D, "M".
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    // Three hold 18 bits, two bytes and 2 spare bits.
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

// Undoes the outer base64 layer. The result must be UTF-8, as it is read as lines of text and the
// trusted comment is taken from it.
tl::expected<std::string, std::string> decode_signature_text(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) return tl::unexpected(std::string("imza metni utf-8 değil"));
    return bytes;
}

tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // The comment line is optional in a bare key; the key is the last line.
    if (lines.empty()) return tl::unexpected(std::string("empty public key"));
    if (lines.size() > 2) return tl::unexpected(std::string("too many lines in public key"));
    if (lines.size() == 2 && !lines[0].starts_with("untrusted comment: "))
        return tl::unexpected(
            std::string("public key comment must start with \"untrusted comment: \""));
    auto raw = decode_base64(lines.back());
    if (!raw) return tl::unexpected(std::string("invalid base64 in public key"));
    // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key. The exact size keeps the copies
    // below within bounds.
    if (raw->size() != 42) return tl::unexpected(std::string("invalid public key length"));
    if (raw->compare(0, 2, "Ed") != 0)
        return tl::unexpected(std::string("unsupported public key algorithm"));
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // The order is untrusted comment, signature, trusted comment, global signature. Blank lines
    // are already gone, so an empty one between them does no harm.
    if (lines.size() != 4) return tl::unexpected(std::string("a signature has four lines"));
    if (!lines[0].starts_with("untrusted comment: "))
        return tl::unexpected(std::string("signature must start with \"untrusted comment: \""));
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted))
        return tl::unexpected(std::string("third line must start with \"trusted comment: \""));
    auto raw = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!raw || raw->size() != 74) return tl::unexpected(std::string("invalid signature line"));
    MinisignSignature sig;
    // "Ed" signs the data itself, "ED" a BLAKE2b hash of it; minisign_verify picks its input by
    // this flag.
    if (raw->compare(0, 2, "Ed") == 0) {
        sig.prehashed = false;
    } else if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else {
        return tl::unexpected(std::string("unsupported signature algorithm"));
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // The prefix stays out, because the global signature covers just the text after it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return tl::unexpected(std::string("invalid global signature line"));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

tl::expected<void, std::string> minisign_verify(std::string_view data, const MinisignKey& key,
                                                const MinisignSignature& sig) {
    if (!sodium_ready()) return tl::unexpected(std::string("libsodium could not be initialised"));
    if (sig.key_id != key.key_id)
        return tl::unexpected(std::string("the signature was made with another key"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int rc;
    if (sig.prehashed) {
        // The full 64-byte unkeyed digest is what was signed; a shorter one would never match.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash,
                                         key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(),
                                         key.public_key.data());
    }
    if (rc != 0) return tl::unexpected(std::string("signature does not match the data"));
    // The global signature covers the 64 signature bytes followed by the comment, so a comment
    // changed or taken from another signature fails here.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.public_key.data()) != 0)
        return tl::unexpected(std::string("the trusted comment does not match its signature"));
    return {};
}

// The key is read before the signature, so when both are unreadable the error speaks of the key.
tl::expected<void, std::string> verify_update_signature(std::string_view data,
                                                        std::string_view signature_text,
                                                        std::string_view key_text) {
    auto key_file = decode_signature_text(key_text);
    if (!key_file) return tl::unexpected(key_file.error());
    auto key = parse_minisign_key(*key_file);
    if (!key) return tl::unexpected("public key okunamadı: " + key.error());
    auto sig_file = decode_signature_text(signature_text);
    if (!sig_file) return tl::unexpected(sig_file.error());
    auto sig = parse_minisign_signature(*sig_file);
    if (!sig) return tl::unexpected("imza okunamadı: " + sig.error());
    if (auto ok = minisign_verify(data, *key, *sig); !ok)
        return tl::unexpected("imza doğrulanamadı: " + ok.error());
    return {};
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a plain char of 0xAF may be negative and would index outside the digits;
    // here it gives "af".
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace pelsar::account
