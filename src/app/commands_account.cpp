// Sign-in, the payment page and the session secret.
#include "app/commands.h"

namespace pelsar::app {

std::span<const CommandRow> account_command_rows() {
    return {};
}

}  // namespace pelsar::app
