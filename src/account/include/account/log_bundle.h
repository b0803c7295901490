// The log bundle the web UI uploads: both log files, scrubbed, with the install id.
#pragma once

#include <string>

#include "account/log_source.h"
#include "account/report_queue.h"
#include "base/json.h"

namespace pelsar::account {

inline constexpr std::size_t kLogBundleLimit = 2'097'152;

struct LogBundle {
    std::string install_id;
    std::string platform{kReportPlatform};
    std::string content;
};

json::Ordered to_json(const LogBundle& bundle);

// Body of the IPC command log_bundle; never fails.
LogBundle build_log_bundle(const LogSource& logs);

}  // namespace pelsar::account
