/*
 * Wraps OpenSSL's AES-128 and does the byte-order work for packet fields. The two GCM functions
 * are stateless: each call builds and frees its own cipher context, so the caller supplies a fresh
 * IV per message. CbcChain instead keeps one context for its lifetime, so its decrypt calls must
 * follow the order in which the data was encrypted.
 */
#include "host_crypto.h"

#include <openssl/evp.h>

namespace pelsar::fakehost {

// Returns nullopt when any OpenSSL step fails, including a tag that does not match, so
// unauthenticated plaintext never reaches the caller.
std::optional<Bytes> gcm_decrypt(const Key& key, const Bytes& iv, const std::uint8_t* tag,
                                 const std::uint8_t* data, std::size_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(length + 16);
    int n = 0, m = 0;
    // The order matters: the IV length has to be set before the IV is loaded, since GCM otherwise
    // assumes 12 bytes, and the tag has to be in place before the final call, which checks it. A
    // null context stops the chain at once.
    bool ok =
        ctx != nullptr &&
        EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
        EVP_DecryptUpdate(ctx, out.data(), &n, data, static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

Bytes gcm_encrypt(const Key& key, const Bytes& iv, const std::uint8_t* data, std::size_t length,
                  std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(length + 16);
    int n = 0, m = 0;
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                                        nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, data, static_cast<int>(length)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A failure gives an empty vector, which is also the result for empty input.
    out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
    return out;
}

CbcChain::CbcChain(const Key& key, const std::array<std::uint8_t, 16>& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    // With padding on, OpenSSL would hold back the last block of each update; off, every call
    // returns all of its blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    context_ = ctx;
}

CbcChain::~CbcChain() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
}

// Takes whole blocks only, and a refused length leaves the chain where it was. There is no final
// call, because the context must stay ready for the next message.
std::optional<Bytes> CbcChain::decrypt(const std::uint8_t* data, std::size_t length) {
    if (length % 16 != 0) return std::nullopt;
    Bytes out(length + 16);
    int n = 0;
    if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(context_), out.data(), &n, data,
                          static_cast<int>(length)) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
void put_le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& out, std::uint32_t v) {
    put_le16(out, static_cast<std::uint16_t>(v));
    put_le16(out, static_cast<std::uint16_t>(v >> 16));
}
// Highest byte first: 0x01020304 is appended as 01 02 03 04, where put_le32 appends 04 03 02 01.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace pelsar::fakehost
