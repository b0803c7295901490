// The stream manager's services of this area: the presenter's start, the fullscreen flag and the
// fullscreen hold.
#include "app/stream_services.h"

namespace pelsar::app {

void fill_presenter_services(stream::StreamServices&, const shell::App&) {}

}  // namespace pelsar::app
