// File transfer and clipboard sharing with the machine.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> transfer_command_rows() {
    return {};
}

}  // namespace pelsar::app
