// The start-up wiring to the log file module. Kept in its own file so code that hands in its
// own readers (the tests) doesn't pull the log file module in.
#include "account/log_source.h"
#include "account/log_bundle.h"
#include "account/previous_session.h"

namespace pelsar::account {

LogSource app_log_source() {
    return LogSource{
        [] { return app::log_file_state(); },
        [](std::size_t max_lines) { return app::collect_log_for_report(max_lines); },
        [](std::size_t limit) { return app::session_log_text(limit); },
    };
}

void check_previous_session() {
    check_previous_session(app_log_source(), boot_time());
}

LogBundle build_log_bundle() {
    return build_log_bundle(app_log_source());
}

}  // namespace pelsar::account
