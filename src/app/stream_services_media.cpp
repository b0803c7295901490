// The stream manager's services of this area: the video and audio decoders, the HEVC check and the
// latest-frame slot.
#include "app/stream_services.h"

namespace pelsar::app {

void fill_media_services(stream::StreamServices&, const shell::App&) {}

}  // namespace pelsar::app
