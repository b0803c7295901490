// Where the program's log lines go: the per-user log file (one previous generation kept) and
// standard error, in one fixed line format; the panic hook; the readers that attach log text to
// crash reports and to the log bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/log_source.h"
#include "base/log.h"

namespace pelsar::app {

using account::LogFileState;

inline constexpr std::uint64_t kLogRotateAbove = 4'194'304;

// pelsar-desktop.log in the local data folder; none when there is no such folder.
std::optional<std::filesystem::path> log_file_path();
// The previous generation: pelsar-desktop.log.1 beside it.
std::optional<std::filesystem::path> previous_log_file_path();

// Records LogFileState once; later calls change nothing.
void record_log_file_state();
// The recorded state; none before record_log_file_state ran.
std::optional<LogFileState> log_file_state();

// Builds the filter from PELSAR_LOG (default "info"), installs the writer and `extra_layers`
// (after it) as the process-wide default, routes GLib's log records into the facility, installs
// the panic hook and opens the log file. A second call, or an existing default, is fatal.
void init_logging(std::vector<std::shared_ptr<log::Layer>> extra_layers = {});

// Moves the log file to the previous-generation name when it is larger than 4 MiB.
void rotate_log_file(const std::filesystem::path& path);

// The last `max_lines` lines of the current log file; none when it is unreadable, not UTF-8 or
// has no lines.
std::optional<std::string> read_log_file(std::size_t max_lines);

// The previous run's log tail for a crash report (see LogFileState).
std::optional<std::string> collect_log_for_report(std::size_t max_lines);
// The same, for a given start-of-run state (none: never recorded).
std::optional<std::string> collect_previous_run_log(const std::optional<LogFileState>& state,
                                                    std::size_t max_lines);

// The previous and the current log under two header lines, at most `limit` bytes from the end.
std::string session_log_text(std::size_t limit);

// The last-lines rule both readers share: split at LF (a CR before it dropped), keep the last
// `max_lines` joined by LF; none when the text has no lines.
std::optional<std::string> last_lines(std::string_view text, std::size_t max_lines);

// The line writer as a layer, for tests that need the real file and stderr output.
std::shared_ptr<log::Layer> make_writer_layer();

// The readers above as reporting takes them.
account::LogSource log_source();

}  // namespace pelsar::app
