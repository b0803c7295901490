// The fake host's own cryptography for TLS and the host side of PIN pairing, written straight on
// OpenSSL so that it shares no code with the client it tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace pelsar::fakehost {

using Bytes = std::vector<std::uint8_t>;

// A key and its self-signed certificate.
class HostIdentity {
  public:
    static std::shared_ptr<const HostIdentity> make(const char* common_name);
    ~HostIdentity();
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

    EVP_PKEY* key() const { return key_; }
    X509* certificate() const { return cert_; }
    const Bytes& der() const { return der_; }
    const std::string& pem() const { return pem_; }  // as OpenSSL writes it (LF)
    const Bytes& signature() const { return signature_; }

  private:
    HostIdentity() = default;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    Bytes der_;
    std::string pem_;
    Bytes signature_;
};

// A certificate the client sent, read from its PEM text.
struct PeerCertificate {
    Bytes der;
    Bytes signature;
    std::shared_ptr<EVP_PKEY> public_key;
};
std::optional<PeerCertificate> read_peer_certificate(std::string_view pem);

namespace host_crypto {
Bytes digest(bool sha256, std::span<const std::uint8_t> data);
// AES-128-ECB, whole blocks, no padding; nothing on failure.
std::optional<Bytes> aes_ecb(bool encrypt, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> data);
Bytes random(std::size_t n);
Bytes sign_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data);
bool verify_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature);
std::string hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> unhex(std::string_view text);
}  // namespace host_crypto

}  // namespace pelsar::fakehost
