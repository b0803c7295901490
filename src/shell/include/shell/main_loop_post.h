// The shell's main event loop as a presenter waker's loop handle.
#pragma once

#include "shell/shell.h"
#include "media/presenter_waker.h"

namespace pelsar::stream {

// Posts through the shell's main-thread queue. The shell runs a task at once when it is posted
// on the main thread; this handle defers it to a later turn of the loop instead, so a step is
// never run inside its caller.
MainLoopPost shell_main_loop_post(shell::App app);

}  // namespace pelsar::stream
