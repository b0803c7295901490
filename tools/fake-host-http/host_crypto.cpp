/*
 * Builds the host's self-signed RSA identity, reads a client's certificate from PEM and wraps
 * OpenSSL's digest, AES, random and signature calls, with hex conversion beside them. The
 * identity's DER, PEM and signature bytes are worked out once at creation and then shared as
 * const, while reading a peer's certificate yields the same DER and signature plus its public key.
 * Failures come back as null, nullopt, false or empty bytes, except that digest and random throw.
 * The functions share only OpenSSL's per-thread error queue, which several clear so that old
 * entries do not confuse later calls on the thread.
 */
#include "host_crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace pelsar::fakehost {

// Null means failure. Early returns need no cleanup of their own, since dropping the shared_ptr
// runs the destructor, which frees the key and certificate.
std::shared_ptr<const HostIdentity> HostIdentity::make(const char* common_name) {
    std::shared_ptr<HostIdentity> id(new HostIdentity());
    id->key_ = EVP_RSA_gen(2048);
    id->cert_ = X509_new();
    if (id->key_ == nullptr || id->cert_ == nullptr) return nullptr;
    // The name belongs to the certificate and must not be freed. Using it as the issuer too makes
    // the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(id->cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Signing comes last because the signature covers all the fields set before it. The validity
    // runs from now for 20 * 365 * 86,400 = 630,720,000 seconds. X509_sign returns the signature's
    // length, hence the test against 0.
    const bool ok = X509_set_version(id->cert_, X509_VERSION_3) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(id->cert_), 1) == 1 &&
                    X509_set_issuer_name(id->cert_, name) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(id->cert_), 0) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(id->cert_), 20L * 365 * 86'400) != nullptr &&
                    X509_set_pubkey(id->cert_, id->key_) == 1 &&
                    X509_sign(id->cert_, id->key_, EVP_sha256()) > 0;
    if (!ok) return nullptr;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    const int n = i2d_X509(id->cert_, &der);
    if (n <= 0) return nullptr;
    id->der_.assign(der, der + n);
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, id->cert_);
    char* text = nullptr;
    // The text points into the BIO's own memory and is not null-terminated, so it is copied by
    // size before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &text);
    id->pem_.assign(text, static_cast<std::size_t>(size));
    BIO_free(bio);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, id->cert_);
    id->signature_.assign(ASN1_STRING_get0_data(signature),
                          ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature));
    return id;
}

HostIdentity::~HostIdentity() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::optional<PeerCertificate> read_peer_certificate(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    PeerCertificate out;
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.der.assign(der, der + n);
    OPENSSL_free(der);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    out.signature.assign(ASN1_STRING_get0_data(signature),
                         ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature));
    // X509_get_pubkey hands over its own reference, so the key outlives the certificate freed
    // next.
    out.public_key = std::shared_ptr<EVP_PKEY>(X509_get_pubkey(cert), EVP_PKEY_free);
    X509_free(cert);
    if (!out.public_key || out.der.empty()) return std::nullopt;
    return out;
}

namespace host_crypto {

// The buffer starts at the largest digest size and is cut to the real one: 32 bytes for SHA-256,
// 20 for SHA-1.
Bytes digest(bool sha256, std::span<const std::uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256 ? EVP_sha256() : EVP_sha1(),
                   nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(n);
    return out;
}

std::optional<Bytes> aes_ecb(bool encrypt, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> data) {
    // Without padding only whole blocks can be processed, so 32 bytes in give 32 out and 33 are
    // refused.
    if (key.size() != 16 || data.size() % 16 != 0) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

Bytes random(std::size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

Bytes sign_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t n = 0;
    Bytes out;
    // The first EVP_DigestSign call only asks for the largest size, and the second signs and sets
    // n to the length written. An empty result means failure.
    if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1) {
        out.resize(n);
        if (EVP_DigestSign(ctx, out.data(), &n, data.data(), data.size()) != 1) n = 0;
        out.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return out;
}

bool verify_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A mismatch gives 0 and an error may give a negative value, so only exactly 1 counts as
    // verified.
    const bool ok =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Takes both letter cases; "4F" becomes 4 * 16 + 15 = 79. Empty text gives empty bytes, not
// nullopt.
std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace host_crypto
}  // namespace pelsar::fakehost
