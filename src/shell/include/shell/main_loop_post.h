// The shell's main event loop as a main-loop handle (base/main_loop.h).
#pragma once

#include "base/main_loop.h"
#include "shell/shell.h"

namespace pelsar::shell {

// Posts through the shell's main-thread queue. The shell runs a task at once when it is posted
// on the main thread; this handle defers it to a later turn of the loop instead, so a step is
// never run inside its caller.
MainLoopPost main_loop_post(App app);

}  // namespace pelsar::shell
