// Stream start and stop, phase, metrics, host audio and the stored hosts and sessions.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> stream_command_rows() {
    return {};
}

}  // namespace pelsar::app
