#include "context/security.h"

#include <glib.h>

namespace pelsar::context {

const CspDirective* Csp::find(std::string_view name) const {
    for (const auto& d : directives) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

void Csp::add_script_hashes(const std::vector<std::string>& hashes) {
    for (auto& d : directives) {
        if (d.name == "script-src") d.sources.insert(d.sources.end(), hashes.begin(), hashes.end());
    }
}

std::string Csp::header_text() const {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

SecurityConfig make_security_config(std::string_view api_host, bool plain_http) {
    const std::string ipc(kIpcOrigin);
    const std::string host(api_host);
    // A development service on plain HTTP is named with its own schemes; https and wss
    // otherwise.
    const std::string rest = (plain_http ? "http://" : "https://") + host;
    const std::string socket = (plain_http ? "ws://" : "wss://") + host;
    SecurityConfig config;
    config.csp.directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'", "data:"}},
        {"connect-src", {"'self'", "ipc:", ipc, "https:", rest, socket}},
        {"object-src", {"'none'"}},
        {"frame-src", {"https:", "data:", "blob:"}},
        {"base-uri", {"'self'"}},
        {"form-action", {"'none'"}},
    };
    config.dev_csp.directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'", "data:"}},
        {"connect-src", {"'self'", "ipc:", ipc, "http:", "https:", "ws:", "wss:"}},
        {"object-src", {"'none'"}},
        {"frame-src", {"https:", "data:", "blob:", "http://localhost:*"}},
        {"base-uri", {"'self'"}},
    };
    return config;
}

std::string page_policy(const Csp& policy, const std::vector<std::string>& script_hashes) {
    Csp copy = policy;
    copy.add_script_hashes(script_hashes);
    return copy.header_text();
}

std::string script_hash_source(std::string_view bytes) {
    guint8 digest[32];
    gsize length = sizeof digest;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

}  // namespace pelsar::context
