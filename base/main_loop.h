// The main event loop as the rooms below the shell reach it: a handle that posts work onto it.
// The shell makes the handle (shell/main_loop_post.h); the rooms that need the loop are handed one.
#pragma once

#include <functional>

namespace pelsar {

// Posts a closure to the main event loop to run on a later turn of the loop, never inline;
// false once the loop no longer accepts closures (the closure is then dropped unrun).
using MainLoopPost = std::function<bool(std::function<void()>)>;

}  // namespace pelsar
