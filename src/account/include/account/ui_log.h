// Lines the web UI writes into the program's log, under the target "ui".
#pragma once

#include <cstddef>
#include <string_view>

namespace pelsar::account {

inline constexpr std::size_t kUiLogLineMaxChars = 500;

// Body of the IPC command log_client_line: CR and LF become spaces (so the page cannot forge
// whole log lines), at most 500 characters, at ERROR for "error", WARN for "warn", else INFO.
void write_client_log_line(std::string_view level, std::string_view message);

}  // namespace pelsar::account
