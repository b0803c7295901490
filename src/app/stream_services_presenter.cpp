// The stream manager's services of this area: the presenter's start, the fullscreen flag and the
// fullscreen hold.
#include "app/stream_services.h"
#include "presenter/presenter.h"

namespace pelsar::app {

void ProgramStreamServices::start_presenter(stream::PresenterStart start) const {
    start.host_cursor = host_cursor_;
    presenter_->start(app_, std::move(start));
}

bool ProgramStreamServices::fullscreen_wanted() const {
    return presenter_->fullscreen_wanted();
}

void ProgramStreamServices::release_fullscreen_hold() const {
    presenter_->release_fullscreen_hold();
}

}  // namespace pelsar::app
