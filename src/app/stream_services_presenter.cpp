// The stream manager's services of this area: the presenter's start, the fullscreen flag and the
// fullscreen hold.
#include "app/stream_services.h"
#include "stream/connection_slot.h"
#include "stream/fullscreen_hold.h"
#include "stream/metrics.h"
#include "stream/presenter.h"

namespace pelsar::app {

void fill_presenter_services(stream::StreamServices& services, const shell::App& app) {
    services.start_presenter = [app](stream::PresenterStart start) {
        auto slot = start.connection_slot;
        auto metrics = start.metrics;
        auto hotkey = start.emit_hotkey;
        stream::start_presenter(
            app, stream::PresenterRegistry{
                     [slot] { return slot && slot->occupied(); },
                     [hotkey](std::string_view text) {
                         if (hotkey) hotkey(std::string(text));
                     },
                     start.emit_capture,
                     [metrics](std::uint32_t id, std::chrono::steady_clock::time_point at) {
                         if (metrics) metrics->metrics_frame_presented(id, at);
                     }});
    };
    services.fullscreen_wanted = stream::fullscreen_wanted;
    services.release_fullscreen_hold = stream::release_fullscreen_hold;
}

}  // namespace pelsar::app
