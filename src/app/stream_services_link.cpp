// The stream manager's services of this area: the link's record of a machine that cannot reach its
// streaming software.
#include "app/stream_services.h"

namespace pelsar::app {

void fill_link_services(stream::StreamServices&, const shell::App&) {}

}  // namespace pelsar::app
