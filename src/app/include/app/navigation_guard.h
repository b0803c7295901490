// Keeps the main window on the embedded web UI: navigations that leave it are cancelled and
// logged, and secure web addresses among them are handed to the web UI.
#pragma once

#include <string_view>

namespace pelsar::app {

inline constexpr std::string_view kAssetScheme = "pelsar";

// Internal: the asset scheme and "about". This build has no http(s) pseudo-host for the assets,
// so no web address is internal.
bool is_internal_url(std::string_view address);

struct NavigationDecision {
    bool allow = true;
    bool emit_external = false;  // emit `external-navigation` with the address
};

// Decides one navigation of the webview labelled `label`; logs what it blocks.
NavigationDecision guard_navigation(std::string_view label, std::string_view address);

}  // namespace pelsar::app
