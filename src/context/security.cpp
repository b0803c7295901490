/*
 * Builds the production and development content security policies, turns a policy into header text
 * and decides whether an address may load in a frame. One ordered directive list serves both uses:
 * the text is printed from it, and the frame check tries its sources in turn until one matches.
 * Script hashes go into a copy of the policy just before its text is made, so the configured
 * policy stays as built. The asset embedding step calls the same hash function at build time.
 */
#include "context/security.h"

#include <glib.h>

#include <cstdlib>

namespace pelsar::context {

// The first directive of that name wins. The pointer refers into `directives`, so it is valid only
// until that vector changes.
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
        // The separator goes before each directive but the first, giving for example "default-src
        // 'self'; object-src 'none'".
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

struct Address {
    std::string scheme, host;
    int port = -1;  // -1: none given
};

// Unlisted schemes share -1, so two addresses of such a scheme without ports still compare as
// equal.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// A scheme source matches its own scheme and, for http and ws, the secure one.
bool scheme_matches(std::string_view source, std::string_view scheme) {
    if (source == scheme) return true;
    return (source == "http" && scheme == "https") || (source == "ws" && scheme == "wss");
}

bool host_source_matches(std::string_view source, const Address& a) {
    std::string_view rest = source;
    std::string_view scheme;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = rest.substr(0, sep);
        rest.remove_prefix(sep + 3);
        if (!scheme_matches(scheme, a.scheme)) return false;
    } else if (a.scheme != "http" && a.scheme != "https") {
        return false;
    }
    // Only host and port take part in the match; a path in the source is dropped.
    rest = rest.substr(0, rest.find('/'));
    std::string_view port;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    const std::string host = ascii_lower(rest);
    if (host.starts_with("*.")) {
        // The suffix keeps its dot: "*.example.com" gives ".example.com", which admits
        // "a.example.com" but neither "example.com" nor "badexample.com".
        const std::string_view suffix = std::string_view(host).substr(1);
        if (a.host.size() <= suffix.size() || !a.host.ends_with(suffix)) return false;
    } else if (host != a.host) {
        return false;
    }
    if (port == "*") return true;
    const int wanted = port.empty() ? default_port(scheme.empty() ? a.scheme : scheme)
                                    : std::atoi(std::string(port).c_str());
    const int given = a.port >= 0 ? a.port : default_port(a.scheme);
    return wanted == given;
}

}  // namespace

bool Csp::frame_may_load(std::string_view address) const {
    const CspDirective* directive = find("frame-src");
    if (directive == nullptr) directive = find("default-src");
    if (directive == nullptr) return true;
    GUri* uri = g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_NONE, nullptr);
    // An address that GLib cannot parse is kept out of frames.
    if (uri == nullptr) return false;
    Address a;
    if (const char* scheme = g_uri_get_scheme(uri)) a.scheme = ascii_lower(scheme);
    if (const char* host = g_uri_get_host(uri)) a.host = ascii_lower(host);
    a.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    for (const std::string& source : directive->sources) {
        if (source == "'none'") continue;
        if (source == "'self'") {
            if (a.scheme == kAssetScheme && a.host == "localhost") return true;
            continue;
        }
        if (source == "*") {
            // The wildcard does not cover these local schemes; a policy has to name them, as
            // "data:" and "blob:" are named in both policies here.
            if (a.scheme != "data" && a.scheme != "blob" && a.scheme != "filesystem") return true;
            continue;
        }
        if (source.ends_with(':') && source.find('/') == std::string::npos) {
            if (scheme_matches(ascii_lower(std::string_view(source).substr(0, source.size() - 1)),
                               a.scheme)) {
                return true;
            }
            continue;
        }
        // Quoted keywords and hashes are never read as host names.
        if (!source.starts_with('\'') && host_source_matches(source, a)) return true;
    }
    return false;
}

SecurityConfig make_security_config(std::string_view api_host, bool plain_http) {
    const std::string ipc(kIpcOrigin);
    const std::string host(api_host);
    // A development service on plain HTTP is named with its own schemes; https and wss
    // otherwise. Its pages (the payment page among them) may also stand in a frame, which https
    // alone would keep out.
    const std::string rest = (plain_http ? "http://" : "https://") + host;
    const std::string socket = (plain_http ? "ws://" : "wss://") + host;
    std::vector<std::string> frames{"https:", "data:", "blob:"};
    if (plain_http) frames.push_back(rest);
    SecurityConfig config;
    config.csp.directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'", "data:"}},
        {"connect-src", {"'self'", "ipc:", ipc, "https:", rest, socket}},
        {"object-src", {"'none'"}},
        {"frame-src", frames},
        {"base-uri", {"'self'"}},
        {"form-action", {"'none'"}},
    };
    // This policy does not depend on the arguments. Browsers ignore 'unsafe-inline' once
    // "script-src" holds a hash, so adding hashes here would block inline scripts that are not
    // listed.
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
    // In and out: the buffer's size going in, the digest's length coming back, which is what gets
    // encoded. 32 bytes become 44 base64 characters.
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
