// What reporting reads back from the program's log file. The program hands in the log file's own
// readers (app::log_source); tests hand in fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelsar::account {

// The log file as it was when the process started, before anything opened or rotated it.
struct LogFileState {
    bool existed = false;
    std::uint64_t size = 0;
    // Last-write time in seconds since 1970 (UTC); none when it could not be read.
    std::optional<std::int64_t> modified_unix;
};

struct LogSource {
    // The log file as the previous run left it; none when never recorded.
    std::function<std::optional<LogFileState>()> file_state;
    // The previous run's last lines; none when there are none.
    std::function<std::optional<std::string>(std::size_t max_lines)> previous_run_tail;
    // The previous and the current log joined, at most `limit` bytes.
    std::function<std::string(std::size_t limit)> session_text;
};

}  // namespace pelsar::account
