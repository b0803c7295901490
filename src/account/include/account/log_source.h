// What reporting reads back from the program's log file. The start-up path uses the log file's
// own readers (app_log_source); tests hand in fixtures.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/logging.h"

namespace pelsar::account {

struct LogSource {
    // The log file as the previous run left it; none when never recorded.
    std::function<std::optional<app::LogFileState>()> file_state;
    // The previous run's last lines; none when there are none.
    std::function<std::optional<std::string>(std::size_t max_lines)> previous_run_tail;
    // The previous and the current log joined, at most `limit` bytes.
    std::function<std::string(std::size_t limit)> session_text;
};

// The readers of the log file module.
LogSource app_log_source();

}  // namespace pelsar::account
