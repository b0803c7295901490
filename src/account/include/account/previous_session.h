// Whether the previous run ended in order, told by the running marker that every run writes at
// start and every orderly exit deletes; a crash is reported at the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/log_source.h"

namespace pelsar::account {

struct Marker {
    std::optional<std::string> version;
    std::optional<std::string> started_at;
};

// The marker's content; none for anything but one object whose two keys, when present, are
// texts or null.
std::optional<Marker> parse_marker(std::string_view text);

// running in the local data folder; none without that folder.
std::optional<std::filesystem::path> running_marker_path();

// When the system last started (now minus the time since boot); none when unknown.
std::optional<std::chrono::system_clock::time_point> boot_time();

// Judges how the previous run ended, queues or marks its crash report, and writes this run's
// marker. Call once, after logging is set up and the single-instance lock is held.
void check_previous_session(const LogSource& logs,
                            std::optional<std::chrono::system_clock::time_point> booted_at);

// Deletes the marker on every orderly way out; errors are ignored.
void remove_running_marker();

}  // namespace pelsar::account
