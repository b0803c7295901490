/*
 * Keeps the API address compiled into the program and accepts a bootstrap only if it announces the
 * same host. Both addresses are reduced by normalize_api_base to a bare lower-case host, so
 * scheme, port and path play no part in the comparison. An accepted bootstrap is stored under a
 * mutex and read back as a copy; a refused one leaves the earlier record in place.
 */
#include "app/config.h"

#include <mutex>

#include "base/log.h"

#ifndef PELSAR_API_BASE
#error "PELSAR_API_BASE must be set by the build"
#endif

namespace pelsar::app {

std::string_view builtin_api_base() {
    return PELSAR_API_BASE;
}

std::optional<std::string> normalize_api_base(std::string_view address) {
    // A control character makes browsers and this check disagree about the host: refuse it.
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = address.substr(scheme_end + 3);
    // Browsers end the authority at "\" as well as at "/", "?" and "#".
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last "@" counts, so "a@b@host" yields "host" and not "b@host".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    std::string host(rest);
    // Lowers ASCII letters only, independent of the locale, since host names compare without
    // regard to case.
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A bracketed IPv6 host contains colons itself, so it is cut at "]" and not at the first
    // colon: "[::1]:80" gives "::1".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

bool is_development_api_for(std::string_view api_base) {
    const auto host = normalize_api_base(api_base);
    if (!host) return false;
    // The dots on both sides matter: "api.dev.x" matches, "dev.x" and "api.device.x" do not.
    return host->find(".dev.") != std::string::npos || *host == "localhost" || *host == "127.0.0.1";
}

bool is_development_api() {
    return is_development_api_for(builtin_api_base());
}

json::Value app_config() {
    return json::Value{{"apiBaseUrl", std::string(builtin_api_base())}};
}

// Both hosts must parse and be equal before anything is stored, and each failure has its own text.
// The lock is taken after logging, so readers never wait for the log.
tl::expected<void, std::string> BootstrapRecord::apply_for(std::string_view api_base,
                                                           const Bootstrap& bootstrap) {
    const auto builtin = normalize_api_base(api_base);
    if (!builtin) return tl::unexpected(std::string("gömülü API adresi yok"));
    const auto announced = normalize_api_base(bootstrap.api_base_url);
    if (!announced) return tl::unexpected(std::string("bootstrap API adresi geçersiz"));
    if (*builtin != *announced) {
        return tl::unexpected(std::string("bootstrap API adresi gömülü adresle eşleşmiyor"));
    }
    log::emit(log::Level::Info, "pelsar_desktop_lib::config", "sunucu keşfi tamamlandı",
              {log::Field{"downloads", bootstrap.download_base_url}});
    std::lock_guard lock(mutex_);
    record_ = bootstrap;
    return {};
}

tl::expected<void, std::string> BootstrapRecord::apply(const Bootstrap& bootstrap) {
    return apply_for(builtin_api_base(), bootstrap);
}

// Returns a copy made under the lock, empty until a bootstrap has been accepted.
std::optional<Bootstrap> BootstrapRecord::current() const {
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace pelsar::app
