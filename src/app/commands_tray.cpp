// The tray's commands: menu contents, active flag, quit acknowledgement.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> tray_command_rows() {
    return {};
}

}  // namespace pelsar::app
