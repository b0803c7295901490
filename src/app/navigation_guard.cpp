/*
 * Decides whether a window may navigate to an address, and restricts only the window labelled
 * "main". Its internal addresses, the asset scheme and "about", get the default decision; others
 * are refused and logged by scheme and host alone, without path or query.
 */
#include "app/navigation_guard.h"

#include <glib.h>
#include <string>

#include "base/log.h"

namespace pelsar::app {
namespace {

struct Parsed {
    std::string scheme;  // lower case
    std::string host;    // empty when none
};

std::optional<Parsed> parse(std::string_view address) {
    const std::string text(address);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return std::nullopt;
    Parsed parsed;
    if (const char* scheme = g_uri_get_scheme(uri)) parsed.scheme = scheme;
    if (const char* host = g_uri_get_host(uri)) parsed.host = host;
    g_uri_unref(uri);
    for (char& c : parsed.scheme) c = static_cast<char>(g_ascii_tolower(c));
    return parsed;
}

}  // namespace

bool is_internal_url(std::string_view address) {
    const auto parsed = parse(address);
    // An address GLib cannot parse is not internal, so the main window is kept from it.
    if (!parsed) return false;
    return parsed->scheme == kAssetScheme || parsed->scheme == "about";
}

NavigationDecision guard_navigation(std::string_view label, std::string_view address) {
    if (label != "main" || is_internal_url(address)) return {};
    const auto parsed = parse(address);
    const std::string scheme = parsed ? parsed->scheme : std::string("-");
    const std::string host = parsed && !parsed->host.empty() ? parsed->host : std::string("-");
    log::emit(log::Level::Warn, "navigation", "ana pencerenin dış adrese gitmesi engellendi",
              {log::Field{"scheme", scheme}, log::Field{"host", host}});
    // Only https targets are marked for opening outside; other schemes are refused with no further
    // step.
    return NavigationDecision{false, scheme == "https"};
}

}  // namespace pelsar::app
