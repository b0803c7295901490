/*
 * Carries out the surface commands: place, hide, set the overlay, switch fullscreen. Work on the
 * window itself is posted to the main thread; placing waits for the answer, hiding does not. The
 * covered flag, the overlay and the fullscreen state are set on the calling thread.
 */
#include "presenter/surface_commands.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "base/log.h"
#include "presenter/presenter.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.surface";

// Clamps while still a double, because converting an out-of-range double to an integer is
// undefined. Halves round away from zero: 682.5 becomes 683.
std::int32_t saturate(double v) {
    return static_cast<std::int32_t>(std::clamp(std::round(v),
                                                double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

tl::expected<void, std::string> set_surface_placement(std::shared_ptr<PresenterService> presenter,
                                                      const shell::App& app, SurfaceRect rect,
                                                      bool show) {
    if (rect.width < 1 || rect.height < 1)
        return tl::unexpected(std::string("geçersiz yüzey ölçüsü"));
    if (show) presenter->set_surface_covered(false);
    // The promise is shared with the posted task, which may run after the wait below has given up.
    // A timeout does not cancel the task, so the surface can still be placed later.
    auto reply = std::make_shared<std::promise<tl::expected<void, std::string>>>();
    auto answer = reply->get_future();
    auto posted = app.post_to_main_thread([presenter, app, rect, show, reply] {
        reply->set_value(presenter->surface().place(app, rect, show));
    });
    if (!posted) return tl::unexpected(posted.error());
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return tl::unexpected(std::string("yüzey yerleştirme zaman aşımına uğradı"));
    auto placed = answer.get();
    if (!placed) {
        log::warn(kTarget, "yüzey yerleştirilemedi: {}", placed.error());
        return placed;
    }
    log::info(kTarget, "yüzey yerleştirildi ({}): {}x{} @ {},{}", show ? "görünür" : "gizli",
              rect.width, rect.height, rect.x, rect.y);
    return {};
}

void hide_surface(std::shared_ptr<PresenterService> presenter, const shell::App& app,
                  const std::optional<std::string>& reason, bool covered) {
    // The flag changes at once, before the main thread gets to unmap the window.
    presenter->set_surface_covered(covered);
    log::emit(log::Level::Info, kTarget, "yüzey gizlendi",
              {log::field("reason", reason.value_or("belirtilmedi"))});
    (void)app.post_to_main_thread([presenter] { presenter->surface().hide(); });
}

tl::expected<void, std::string> set_stream_overlay(PresenterService& presenter,
                                                   const std::string* body,
                                                   const RequestHeaders& headers) {
    auto bitmap = read_overlay_request(body, headers);
    // A refused request returns before the overlay is touched, so the earlier one stays.
    if (!bitmap) return tl::unexpected(bitmap.error());
    presenter.overlay().set(std::move(*bitmap));
    return {};
}

bool set_stream_fullscreen(PresenterService& presenter, const shell::Window& window, bool live,
                           bool active) {
    if (active && live) {
        std::optional<DesktopPoint> anchor;
        if (auto monitor = window.current_monitor(); monitor && *monitor) {
            const auto& m = **monitor;
            // The anchor is the monitor's centre: 1920x1080 at 1920,0 gives 2880,540. Without a
            // known monitor an empty anchor replaces the earlier one.
            anchor = DesktopPoint{saturate(m.x + m.width / 2.0), saturate(m.y + m.height / 2.0)};
        }
        presenter.set_fullscreen_anchor(anchor);
        presenter.set_fullscreen_state(true);
        return true;
    }
    presenter.set_fullscreen_state(false);
    return false;
}

}  // namespace pelsar::stream
