// Leaving in order when the desktop session ends: SIGTERM and SIGHUP (what a session manager
// sends at log-off or shutdown) are taken on the main loop, the running marker is removed, every
// network link is closed and the process ends with exit code 0.
#pragma once

#include <functional>

namespace pelsar::account {

// Once, from the main window's set-up on the main thread. `have_main_window` false only logs
// that the hook could not be installed for want of a window.
void install_session_end_hook(bool have_main_window, std::function<void()> close_all_links);

}  // namespace pelsar::account
