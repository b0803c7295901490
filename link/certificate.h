// The link's certificates: a fresh self-signed certificate per preparation, its SHA-256
// fingerprint, and the TLS 1.3 set-ups of both roles, in which each side presents its own
// certificate and accepts only the end-entity certificate whose fingerprint the other side's
// offer names.
#pragma once

#include <gnutls/gnutls.h>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::link {

inline constexpr std::string_view kLinkServerName = "pelsar-link";
inline constexpr std::string_view kLinkAlpn = "pelsar-link/0";
inline constexpr std::string_view kPinMismatch = "sertifika pinlenen parmak izine uymuyor";

struct LinkCertificate {
    std::vector<unsigned char> private_key;  // PKCS#8 DER
    std::string fingerprint;                 // 64 lower-case hexadecimal characters
    std::vector<unsigned char> certificate;  // DER
};

// ECDSA P-256, self-signed, with the one DNS name `pelsar-link`.
tl::expected<LinkCertificate, std::string> generate_link_certificate();

std::string certificate_fingerprint(std::span<const unsigned char> der);

// Accepts when the presented end-entity certificate has exactly the expected fingerprint.
tl::expected<void, std::string> verify_pinned(std::string_view expected,
                                              std::span<const unsigned char> der);

// One side's TLS set-up, applied to each new GnuTLS session of that role; it must outlive them.
// The verifier finds the pin through the session's database pointer, which the link does not
// use otherwise (no session resumption), since ngtcp2 holds the session's user pointer.
class LinkTlsConfig {
  public:
    enum class Role { Client, Server };
    ~LinkTlsConfig();
    LinkTlsConfig(const LinkTlsConfig&) = delete;
    LinkTlsConfig& operator=(const LinkTlsConfig&) = delete;

    Role role() const { return role_; }
    const std::string& expected() const { return expected_; }

    // TLS 1.3 only, the own certificate alone, ALPN "pelsar-link/0" mandatory, the pin as the
    // verify function, and on the server a required client certificate.
    tl::expected<void, std::string> apply(gnutls_session_t session) const;

    // Whether a handshake of this set-up refused the peer's certificate.
    bool pin_failed() const { return pin_failed_; }

  private:
    friend tl::expected<std::unique_ptr<LinkTlsConfig>, std::string> make_link_tls_config(
        Role, const LinkCertificate&, std::string_view);
    LinkTlsConfig(Role role, std::string expected) : role_(role), expected_(std::move(expected)) {}
    static int verify(gnutls_session_t session);

    Role role_;
    std::string expected_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::atomic<bool> pin_failed_{false};
};

tl::expected<std::unique_ptr<LinkTlsConfig>, std::string> make_link_tls_config(
    LinkTlsConfig::Role role, const LinkCertificate& own, std::string_view peer_fingerprint);

inline auto link_client_tls_config(const LinkCertificate& own, std::string_view peer) {
    return make_link_tls_config(LinkTlsConfig::Role::Client, own, peer);
}
inline auto link_server_tls_config(const LinkCertificate& own, std::string_view peer) {
    return make_link_tls_config(LinkTlsConfig::Role::Server, own, peer);
}

}  // namespace pelsar::link
