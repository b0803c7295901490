// The installation's stable anonymous id, kept in install-id in the local data folder.
#pragma once

#include <string>
#include <string_view>

namespace pelsar::account {

inline constexpr std::string_view kUnknownInstall = "unknown-install";

// The stored id (any trimmed text longer than 7 bytes), else a new one, stored. Concurrent first
// calls, in this process or in others, agree on one id. Never fails.
std::string load_install_id();

}  // namespace pelsar::account
