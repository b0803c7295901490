// The stream surface, overlay, fullscreen and vsync.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> surface_command_rows() {
    return {};
}

}  // namespace pelsar::app
