/*
 * Wraps the OpenSSL primitives behind pairing: random bytes, digests, AES-128 in ECB mode, SHA-256
 * signatures and a self-signed client certificate. Keys and certificates arrive as PemBlock values
 * whose DER contents are decoded again on each call, so the functions share nothing but OpenSSL's
 * error queue, which is kept per thread. A failing OpenSSL step usually drains that queue into an
 * ErrorStack, logs it and returns it as the Result's error. Misuse such as a wrong buffer length
 * panics instead. Each function in the crypto namespace opens a log span first, so a logged
 * failure falls inside its operation.
 */
#include "tessaline/host/crypto.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <limits>
#include <memory>

#include "base/log.h"
#include "base/panic.h"

namespace tessaline::host {
namespace {

constexpr std::string_view kTarget = "tessaline_common::crypto::openssl";
// 365 days of 86,400 seconds, 31,536,000 in all, which still fits a 32-bit long.
constexpr long kValiditySeconds = 365L * 86'400L;
constexpr const char* kOrganisation = "Pelsar Desktop";
constexpr const char* kCommonName = "pelsar-desktop";

// One deleter for every OpenSSL type owned here; overload resolution picks the matching free
// function. Another type held in Owned needs its own overload.
struct Free {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

template <typename T>
using Result = tl::expected<T, ErrorStack>;

// Logs the failure inside the operation's span and hands it back.
tl::unexpected<ErrorStack> failed() {
    // Taking the stack empties the queue, so this runs once per failure. Callers that receive an
    // error from a helper pass it on with tl::unexpected; a second call here would find nothing
    // left to report.
    ErrorStack stack = ErrorStack::take();
    pelsar::log::emit(pelsar::log::Level::Error, kTarget, "crypto operation failed",
                      {pelsar::log::Field{"error", stack.message()}});
    return tl::unexpected(std::move(stack));
}

Result<Owned<X509>> read_certificate(const PemBlock& block) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = block.contents.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block.contents.size())));
    if (!cert) return failed();
    return cert;
}

// Runs whole 16-byte blocks through AES-128-ECB in either direction. A longer key is accepted and
// its first 16 bytes are used, so a 32-byte digest can be passed as it is.
Result<std::vector<std::uint8_t>> aes_ecb(bool encrypt, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> input) {
    if (key.size() < 16) pelsar::panic("AES-128 needs a 16-byte key");
    // OpenSSL takes the length as an int. The margin of 16 keeps the output size, input plus one
    // block, within int as well.
    if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 16)) {
        pelsar::panic("AES input too long");
    }
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // Padding must be off. With it on, decryption would hold back the last full block until a
    // final step, and 16 bytes of input would give no output.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return failed();
    }
    std::vector<std::uint8_t> out(input.size() + 16);
    int written = 0;
    // No final step: a trailing partial block stays in the context and is dropped with it.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1) {
        return failed();
    }
    // Cuts the buffer to the blocks actually produced: 40 bytes of input get a 56-byte buffer, 32
    // bytes are written and the last 8 input bytes yield nothing.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Reads the signature already stored in the certificate; nothing is signed or checked. The bytes
// are copied out because they belong to the decoded certificate, which is freed on return.
Result<std::vector<std::uint8_t>> signature_bytes(const PemBlock& certificate) {
    auto cert = read_certificate(certificate);
    if (!cert) return tl::unexpected(cert.error());
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert->get());
    if (signature == nullptr) return failed();
    const unsigned char* bytes = ASN1_STRING_get0_data(signature);
    return std::vector<std::uint8_t>(bytes, bytes + ASN1_STRING_length(signature));
}

// The memory belongs to the BIO, so the text is copied before the BIO can go away.
Result<std::string> bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) return failed();
    return std::string(data, static_cast<std::size_t>(size));
}

// The text comes from OpenSSL and not from a user or host, so a parse failure is a broken
// assumption of the program and panics. The Result only lets callers treat it like the other
// helpers.
Result<PemBlock> parse_own_pem(const std::string& text) {
    auto block = pem_parse(text);
    if (!block)
        pelsar::panic("OpenSSL wrote PEM text that does not parse: " + block.error().message());
    return *block;
}

}  // namespace

ErrorStack ErrorStack::take() {
    ErrorStack stack;
    const char* file = nullptr;
    int line = 0;
    const char* func = nullptr;
    const char* data = nullptr;
    int flags = 0;
    // Each call removes the oldest entry and returns 0 once the queue is empty, so entries end up
    // oldest first. This has to run on the thread where the operation failed.
    while (const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
        Entry e;
        if (const char* lib = ERR_lib_error_string(code)) e.library = lib;
        if (func != nullptr) e.function = func;
        if (const char* reason = ERR_reason_error_string(code)) {
            e.reason = reason;
        } else {
            e.reason = fmt::format("reason({})", ERR_GET_REASON(code));
        }
        if (file != nullptr) e.file = file;
        e.line = line;
        // The flag says whether the data is printable text; other data is left out.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0) e.data = data;
        stack.entries.push_back(std::move(e));
    }
    return stack;
}

// Joins the entries with a comma, each as error:library:function:reason:file:line, followed by its
// data if there is some. An unknown library or function leaves an empty field between its colons.
std::string ErrorStack::message() const {
    if (entries.empty()) return "OpenSSL error";
    std::string out;
    for (const Entry& e : entries) {
        if (!out.empty()) out += ", ";
        out += fmt::format("error:{}:{}:{}:{}:{}", e.library, e.function, e.reason, e.file, e.line);
        if (!e.data.empty()) out += ":" + e.data;
    }
    return out;
}

// Strings are quoted and escaped by the {:?} format, so quotes or line breaks in them cannot blur
// the structure. An empty stack gives ErrorStack([]).
std::string ErrorStack::debug() const {
    std::string out = "ErrorStack([";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (i > 0) out += ", ";
        out += fmt::format(
            "Error {{ library: {:?}, function: {:?}, reason: {:?}, file: {:?}, line: {}", e.library,
            e.function, e.reason, e.file, e.line);
        if (!e.data.empty()) out += fmt::format(", data: {:?}", e.data);
        out += " }";
    }
    return out + "])";
}

std::string describe(const ClientIdentity& identity) {
    return "ClientIdentity { certificate: " + pem_debug(identity.certificate) +
           ", private_key: <redacted> }";
}

namespace crypto {

Result<void> random_bytes(std::span<std::uint8_t> out) {
    pelsar::log::Span span("random_bytes");
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        pelsar::panic("random_bytes takes at most 2^31 - 1 bytes");
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return failed();
    return {};
}

// Returns no error: a failing digest panics. The buffer must be exactly 32 bytes for SHA-256 or 20
// for SHA-1, and that is checked before OpenSSL writes into it.
void hash(bool sha256, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    pelsar::log::Span span("hash");
    const std::size_t length = sha256 ? 32 : 20;
    if (out.size() != length) pelsar::panic("hash output buffer has the wrong length");
    unsigned int written = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &written,
                   sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1 ||
        written != length) {
        pelsar::panic("digest failed: " + ErrorStack::take().message());
    }
}

Result<std::vector<std::uint8_t>> encrypt_aes(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> plaintext) {
    pelsar::log::Span span("encrypt_aes");
    return aes_ecb(true, key, plaintext);
}

Result<std::vector<std::uint8_t>> decrypt_aes(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> ciphertext) {
    pelsar::log::Span span("decrypt_aes");
    return aes_ecb(false, key, ciphertext);
}

// Does the same work as server_signature; only the span name differs, which tells the two apart in
// the log.
Result<std::vector<std::uint8_t>> client_signature(const PemBlock& certificate) {
    pelsar::log::Span span("client_signature");
    return signature_bytes(certificate);
}

Result<std::vector<std::uint8_t>> server_signature(const PemBlock& certificate) {
    pelsar::log::Span span("server_signature");
    return signature_bytes(certificate);
}

// Keeps two outcomes apart: false means the check ran and the signature does not match, while an
// error means the check could not be carried out, for example because the certificate did not
// decode.
Result<bool> verify_signature(std::span<const std::uint8_t> data,
                              std::span<const std::uint8_t> signature,
                              const PemBlock& certificate) {
    pelsar::log::Span span("verify_signature");
    // Entries left by earlier calls on this thread would otherwise be reported as part of a
    // failure here.
    ERR_clear_error();
    auto cert = read_certificate(certificate);
    if (!cert) return tl::unexpected(cert.error());
    // Borrowed from the certificate, so it must not be put in Owned, which would free it a second
    // time. The certificate has to outlive its use.
    EVP_PKEY* key = X509_get0_pubkey(cert->get());
    if (key == nullptr) return failed();
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return failed();
    const int verdict =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
    if (verdict == 1) return true;
    if (verdict == 0) {
        // A signature that does not match; the queue only says why.
        ERR_clear_error();
        return false;
    }
    return failed();
}

Result<std::vector<std::uint8_t>> sign_data(const PemBlock& private_key,
                                            std::span<const std::uint8_t> data) {
    pelsar::log::Span span("sign_data");
    const unsigned char* p = private_key.contents.data();
    Owned<EVP_PKEY> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key.contents.size())));
    if (!key) return failed();
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return failed();
    // The first call, without a buffer, gives the largest possible size; the second signs and sets
    // the real length, which may be smaller for some key types, hence the resize.
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) return failed();
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
        return failed();
    signature.resize(length);
    return signature;
}

// Makes a fresh RSA key and a certificate for it, writes both as PEM and reads them back, so that
// the identity holds the same PemBlock form as stored ones.
Result<ClientIdentity> generate_client_identity() {
    pelsar::log::Span span("generate_client_identity");
    Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
    if (!key) return failed();

    Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, as PKCS#8.
    if (!key_bio || PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                                  nullptr, nullptr) != 1) {
        return failed();
    }

    Owned<X509> cert(X509_new());
    if (!cert) return failed();
    // This is the certificate's own name object, so the entries added below change the subject
    // directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::pair<const char*, const char*> entries[] = {{"C", "US"},
                                                           {"ST", "CA"},
                                                           {"L", "San Francisco"},
                                                           {"O", kOrganisation},
                                                           {"CN", kCommonName}};
    for (const auto& [field, value] : entries) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1,
                                       0) != 1) {
            return failed();
        }
    }
    // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
    // X509_sign stays last because the signature covers the fields set before it. It returns the
    // signature's length, so failure is 0 or less.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return failed();
    }
    Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return failed();

    auto cert_text = bio_text(cert_bio.get());
    if (!cert_text) return tl::unexpected(cert_text.error());
    auto key_text = bio_text(key_bio.get());
    if (!key_text) return tl::unexpected(key_text.error());
    auto certificate = parse_own_pem(*cert_text);
    auto private_key = parse_own_pem(*key_text);
    return ClientIdentity{std::move(*certificate), std::move(*private_key)};
}

}  // namespace crypto
}  // namespace tessaline::host
