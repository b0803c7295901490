// The audio output's volume.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> media_command_rows() {
    return {};
}

}  // namespace pelsar::app
