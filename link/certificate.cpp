/*
 * Creates the link's self-signed identity and builds the GnuTLS set-up that ties a session to one
 * peer fingerprint. generate_link_certificate yields a certificate, key and fingerprint;
 * make_link_tls_config loads such a pair into credentials and stores the peer's fingerprint; apply
 * then configures a session. During the handshake GnuTLS calls verify, which gets back to the
 * config through the session's database pointer and compares fingerprints. The config must
 * therefore stay alive and at the same address while its sessions exist.
 */
#include "link/certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ctime>

namespace pelsar::link {
namespace {

std::string gnutls_text(int code) {
    return gnutls_strerror(code);
}

// Calls fn twice: first without a buffer to learn the size, then with one of that size. The
// short-buffer code is the expected answer to the first call, so it is not treated as a failure.
// The function pointer takes void* so that certificates and keys can share this code.
tl::expected<std::vector<unsigned char>, std::string> export_der(
    int (*fn)(void*, gnutls_x509_crt_fmt_t, void*, size_t*), void* object) {
    std::size_t size = 0;
    int rc = fn(object, GNUTLS_X509_FMT_DER, nullptr, &size);
    if (rc != GNUTLS_E_SHORT_MEMORY_BUFFER && rc < 0) return tl::unexpected(gnutls_text(rc));
    std::vector<unsigned char> out(size);
    rc = fn(object, GNUTLS_X509_FMT_DER, out.data(), &size);
    if (rc < 0) return tl::unexpected(gnutls_text(rc));
    // The second call stores the number of bytes actually written in size.
    out.resize(size);
    return out;
}

}  // namespace

// Turns the 32 digest bytes into 64 characters, high half first, so byte 0xa7 becomes "a7". The
// lower-case digits matter because verify_pinned compares the text exactly.
std::string certificate_fingerprint(std::span<const unsigned char> der) {
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

tl::expected<void, std::string> verify_pinned(std::string_view expected,
                                              std::span<const unsigned char> der) {
    const std::string actual = certificate_fingerprint(der);
    // Lengths are compared first because gnutls_memcmp reads actual.size() bytes from both sides.
    // It takes the same time wherever the first difference lies.
    if (actual.size() == expected.size() &&
        gnutls_memcmp(actual.data(), expected.data(), actual.size()) == 0)
        return {};
    return tl::unexpected(std::string(kPinMismatch));
}

tl::expected<LinkCertificate, std::string> generate_link_certificate() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Both handles start as null, so cleanup can run at any stage and releases just what has been
    // created.
    const auto cleanup = [&] {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
    };
    const auto fail = [&](int rc) -> tl::expected<LinkCertificate, std::string> {
        cleanup();
        return tl::unexpected(gnutls_text(rc));
    };
    int rc = gnutls_x509_privkey_init(&key);
    if (rc < 0) return fail(rc);
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc < 0) return fail(rc);
    if ((rc = gnutls_x509_crt_init(&crt)) < 0) return fail(rc);
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // A DER integer is signed, so clearing the top bit keeps the serial positive.
    serial[0] &= 0x7f;
    const std::time_t now = std::time(nullptr);
    static constexpr char kName[] = "pelsar-link";
    // The chain stops at the first failure and leaves its code in rc. Signing has to come last
    // because the signature covers the fields set before it; passing crt as its own issuer makes
    // the certificate self-signed. The start time lies a day back, which leaves room for a peer
    // whose clock is behind.
    if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
        (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
        (rc = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
        (rc = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600)) < 0 ||
        (rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                            sizeof kName - 1)) < 0 ||
        (rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, kName, sizeof kName - 1,
                                                   GNUTLS_FSAN_SET)) < 0 ||
        (rc = gnutls_x509_crt_set_key(crt, key)) < 0 ||
        (rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
        return fail(rc);
    auto der = export_der(
        [](void* o, gnutls_x509_crt_fmt_t f, void* out, size_t* size) {
            return gnutls_x509_crt_export(static_cast<gnutls_x509_crt_t>(o), f, out, size);
        },
        crt);
    auto pkcs8 = export_der(
        [](void* o, gnutls_x509_crt_fmt_t f, void* out, size_t* size) {
            // The key is exported without a password, matching the plain PKCS#8 load in
            // make_link_tls_config.
            return gnutls_x509_privkey_export_pkcs8(static_cast<gnutls_x509_privkey_t>(o), f,
                                                    nullptr, GNUTLS_PKCS_PLAIN, out, size);
        },
        key);
    // Both exports own copies of their bytes, so the handles can go before the results are
    // checked.
    cleanup();
    if (!der) return tl::unexpected(der.error());
    if (!pkcs8) return tl::unexpected(pkcs8.error());
    LinkCertificate out;
    // Computed before the next line moves the DER bytes away.
    out.fingerprint = certificate_fingerprint(*der);
    out.certificate = std::move(*der);
    out.private_key = std::move(*pkcs8);
    return out;
}

LinkTlsConfig::~LinkTlsConfig() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

tl::expected<std::unique_ptr<LinkTlsConfig>, std::string> make_link_tls_config(
    LinkTlsConfig::Role role, const LinkCertificate& own, std::string_view peer_fingerprint) {
    // The config owns the credentials from the start, so the error returns below free them through
    // its destructor.
    std::unique_ptr<LinkTlsConfig> config(new LinkTlsConfig(role, std::string(peer_fingerprint)));
    int rc = gnutls_certificate_allocate_credentials(&config->credentials_);
    if (rc < 0) return tl::unexpected(gnutls_text(rc));
    gnutls_datum_t cert{const_cast<unsigned char*>(own.certificate.data()),
                        static_cast<unsigned>(own.certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(own.private_key.data()),
                       static_cast<unsigned>(own.private_key.size())};
    rc = gnutls_certificate_set_x509_key_mem2(config->credentials_, &cert, &key,
                                              GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rc < 0) return tl::unexpected(gnutls_text(rc));
    return config;
}

tl::expected<void, std::string> LinkTlsConfig::apply(gnutls_session_t session) const {
    // Compatibility mode is switched off because QUIC does not allow TLS 1.3's middlebox
    // compatibility behaviour.
    int rc = gnutls_priority_set_direct(
        session,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
        "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:"
        "+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE",
        nullptr);
    if (rc < 0) return tl::unexpected(gnutls_text(rc));
    if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0)
        return tl::unexpected(gnutls_text(rc));
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLinkAlpn.data())),
                              static_cast<unsigned>(kLinkAlpn.size())};
    if ((rc = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
        return tl::unexpected(gnutls_text(rc));
    if (role_ == Role::Server) {
        // Without this a client could finish the handshake without showing a certificate, leaving
        // the server nothing to compare with its pin.
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    } else {
        rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, kLinkServerName.data(),
                                    kLinkServerName.size());
        if (rc < 0) return tl::unexpected(gnutls_text(rc));
    }
    // The const_cast is needed because verify sets pin_failed_ through this pointer.
    gnutls_db_set_ptr(session, const_cast<LinkTlsConfig*>(this));
    gnutls_session_set_verify_function(session, &LinkTlsConfig::verify);
    return {};
}

// GnuTLS calls this during the handshake; zero lets it go on and an error code ends it. An ALPN
// mismatch returns before the pin check and leaves pin_failed_ unset, so that flag stands for a
// missing or wrong certificate. Once set, it stays set for the life of the config.
int LinkTlsConfig::verify(gnutls_session_t session) {
    auto* config = static_cast<LinkTlsConfig*>(gnutls_db_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!config) return GNUTLS_E_CERTIFICATE_ERROR;
    // GnuTLS lets a peer through that offers no ALPN at all; the link requires its protocol.
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kLinkAlpn)
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    // Only the end-entity certificate counts: intermediates, names and dates play no part.
    if (!chain || count == 0 ||
        !verify_pinned(config->expected_, std::span(chain[0].data, chain[0].size))) {
        config->pin_failed_ = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

}  // namespace pelsar::link
