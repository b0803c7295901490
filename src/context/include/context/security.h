// The content security policies the page is served under, and the rule that adds a page's
// script hashes to the policy of its HTML response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelsar::context {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// A policy as an ordered list of directives.
struct Csp {
    std::vector<CspDirective> directives;

    const CspDirective* find(std::string_view name) const;
    // Appends `hashes` to "script-src" when the policy has it.
    void add_script_hashes(const std::vector<std::string>& hashes);
    // "name src src; name src" in directive order.
    std::string header_text() const;
    // True when "frame-src" (else "default-src") lets a frame of the page load `address`:
    // scheme sources ("https:"), host sources ("http://localhost:*", "*.example.com"), "*" and
    // 'self' (the asset origin). Anything the policy keeps out of frames is a top-frame load.
    bool frame_may_load(std::string_view address) const;
};

struct SecurityConfig {
    Csp csp;      // production: the page comes from the asset table
    Csp dev_csp;  // development: the page comes from the development server
    // Every switch of the section is off; kept so a reader can see that.
    bool freeze_prototype = false;
    bool asset_protocol = false;
};

// The shell's private origins: assets and page-side commands.
inline constexpr std::string_view kAssetScheme = "pelsar";
inline constexpr std::string_view kAssetOrigin = "pelsar://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// Both policies; `api_host` is the host (and port, if any) of the service's API base. A
// development service on plain HTTP (`plain_http`) is admitted to connections and to frames.
SecurityConfig make_security_config(std::string_view api_host, bool plain_http = false);

// The header text of an HTML page's policy with `script_hashes` in "script-src".
std::string page_policy(const Csp& policy, const std::vector<std::string>& script_hashes);

// A CSP hash source: "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash_source(std::string_view bytes);

}  // namespace pelsar::context
