/*
 * Passes the shell's request for GLib log routing to the platform layer.
 */
#include "platform/glib_log.h"
#include "shell/shell.h"

namespace pelsar::shell {

void install_glib_log_router() {
    platform::route_glib_logs();
}

}  // namespace pelsar::shell
