// The update check and install.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> update_command_rows() {
    return {};
}

}  // namespace pelsar::app
