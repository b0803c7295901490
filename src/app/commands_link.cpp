// The network link's commands.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> link_command_rows() {
    return {};
}

}  // namespace pelsar::app
