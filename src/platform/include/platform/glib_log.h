// Routes the log records of GLib and the libraries built on it (GTK, WebKit) into the logging
// facility under "glib::<domain>", so they pass the same filter and share the line format.
#pragma once

namespace pelsar::platform {

// Once per process; later calls do nothing.
void route_glib_logs();

}  // namespace pelsar::platform
