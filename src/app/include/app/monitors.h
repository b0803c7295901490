// The monitors the web UI offers stream sizes and rates for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"

typedef struct _GdkDisplay GdkDisplay;

namespace pelsar::app {

struct MonitorInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint32_t> refresh_hz;
};

// One monitor as the window system describes it.
struct MonitorDescription {
    std::uint32_t width = 0;  // physical pixels
    std::uint32_t height = 0;
    int refresh_millihertz = 0;  // 0 when unknown
};

MonitorInfo monitor_entry(const MonitorDescription& monitor);
std::string monitor_log_text(const MonitorInfo& monitor);
json::Ordered monitors_json(const std::vector<MonitorInfo>& monitors);

// Every monitor of `display`, in the window system's order.
tl::expected<std::vector<MonitorInfo>, std::string> read_monitors(GdkDisplay* display);

// The command body: lists and logs the monitors, or logs and returns the failure.
tl::expected<json::Ordered, std::string> display_monitors(GdkDisplay* display);

}  // namespace pelsar::app
