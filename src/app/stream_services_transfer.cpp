// The stream manager's services of this area: the transfer side channel's reset and thread.
#include "app/stream_services.h"

namespace pelsar::app {

void fill_transfer_services(stream::StreamServices&, const shell::App&) {}

}  // namespace pelsar::app
