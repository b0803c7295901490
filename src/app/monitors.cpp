/*
 * Reads the size and refresh rate of the connected monitors from GDK and returns them as JSON,
 * with a short form for the log. display_monitors runs the whole path: read_monitors asks the
 * display, monitor_entry cleans up each reading and monitors_json builds the answer. A null
 * display is an error, while a display without monitors gives an empty list. GDK is not
 * thread-safe, so this belongs on the main thread.
 */
#include "app/monitors.h"

#include <gdk/gdk.h>

#include "base/log.h"

namespace pelsar::app {

MonitorInfo monitor_entry(const MonitorDescription& monitor) {
    MonitorInfo info{monitor.width, monitor.height, std::nullopt};
    // GDK reports millihertz; 0 and 1 Hz mean "the hardware default", which is no rate at all.
    if (monitor.refresh_millihertz > 0) {
        // Adding 500 rounds to the nearest hertz: 59940 becomes 60, and 1499 becomes 1, which the
        // next test drops.
        const auto hz = static_cast<std::uint32_t>((monitor.refresh_millihertz + 500) / 1000);
        if (hz >= 2) info.refresh_hz = hz;
    }
    return info;
}

std::string monitor_log_text(const MonitorInfo& m) {
    std::string text = std::to_string(m.width) + "x" + std::to_string(m.height);
    if (m.refresh_hz) text += "@" + std::to_string(*m.refresh_hz) + "Hz";
    return text;
}

json::Ordered monitors_json(const std::vector<MonitorInfo>& monitors) {
    json::Ordered list = json::Ordered::array();
    for (const auto& m : monitors) {
        json::Ordered entry;
        entry["width"] = m.width;
        entry["height"] = m.height;
        // An unknown rate is written as null, so the key is present in each entry.
        entry["refreshHz"] = m.refresh_hz ? json::Ordered(*m.refresh_hz) : json::Ordered(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

tl::expected<std::vector<MonitorInfo>, std::string> read_monitors(GdkDisplay* display) {
    if (display == nullptr) return tl::unexpected(std::string("görüntü sunucusuna bağlanılamadı"));
    std::vector<MonitorInfo> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        // GDK gives the geometry in scaled application pixels, so 1920x1080 at scale 2 is stored
        // as 3840x2160.
        monitors.push_back(monitor_entry({static_cast<std::uint32_t>(area.width * scale),
                                          static_cast<std::uint32_t>(area.height * scale),
                                          gdk_monitor_get_refresh_rate(monitor)}));
    }
    return monitors;
}

tl::expected<json::Ordered, std::string> display_monitors(GdkDisplay* display) {
    auto monitors = read_monitors(display);
    if (!monitors) {
        log::warn("stream", "monitörler okunamadı: {}", monitors.error());
        return tl::unexpected(monitors.error());
    }
    std::string text;
    for (const auto& m : *monitors) text += (text.empty() ? "" : ", ") + monitor_log_text(m);
    log::info("stream", "monitörler okundu: {}", text);
    return monitors_json(*monitors);
}

}  // namespace pelsar::app
