// Input scope, the keyboard-as-gamepad keypad and the lease-switch hotkeys.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> input_command_rows() {
    return {};
}

}  // namespace pelsar::app
