// The rental service's API address built into the program, and the check of the bootstrap
// record the web UI fetches from the service.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"

namespace pelsar::app {

struct Bootstrap {
    std::string api_base_url;       // apiBaseUrl
    std::string download_base_url;  // downloadBaseUrl
};

// The built-in API base (a build setting).
std::string_view builtin_api_base();

// The host of an address, lower-cased, without scheme, user information, port, path, query or
// fragment; none when it has no "://", no host, or a control character anywhere.
std::optional<std::string> normalize_api_base(std::string_view address);

bool is_development_api();
bool is_development_api_for(std::string_view api_base);

// {"apiBaseUrl": built-in base}
json::Value app_config();

// The last bootstrap record the web UI handed over and the program accepted; the shell's
// managed state, written by `bootstrap_apply`.
class BootstrapRecord {
  public:
    // Accepts `bootstrap` when its API address names the built-in host (or `api_base`'s); the
    // error is the text the web UI receives, and a refused record leaves the last one.
    tl::expected<void, std::string> apply(const Bootstrap& bootstrap);
    tl::expected<void, std::string> apply_for(std::string_view api_base,
                                              const Bootstrap& bootstrap);
    std::optional<Bootstrap> current() const;

  private:
    mutable std::mutex mutex_;
    std::optional<Bootstrap> record_;
};

}  // namespace pelsar::app
