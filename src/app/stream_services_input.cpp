// The stream manager's services of this area: rumble, the host cursor flag, the remembered pointer
// position and the host cursor thread.
#include "app/stream_services.h"

namespace pelsar::app {

void fill_input_services(stream::StreamServices&, const shell::App&) {}

}  // namespace pelsar::app
