// The stream manager's services of this area: the presenter's start, the fullscreen flag and the
// fullscreen hold.
#include "app/stream_services.h"
#include "presenter/fullscreen_hold.h"
#include "presenter/presenter.h"

namespace pelsar::app {

void fill_presenter_services(stream::StreamServices& services, const shell::App& app) {
    services.start_presenter = [app](stream::PresenterStart start) {
        stream::start_presenter(app, std::move(start));
    };
    services.fullscreen_wanted = stream::fullscreen_wanted;
    services.release_fullscreen_hold = stream::release_fullscreen_hold;
}

}  // namespace pelsar::app
