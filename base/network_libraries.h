// The TLS, crypto and HTTP libraries the program calls are not loaded at exec (see
// base/CMakeLists.txt); each opens with its first call.
#pragma once

namespace pelsar::network_libraries {

// Opens all of them now, on the calling thread, so that no later first call waits for the
// loader. Safe beside calls on other threads.
void open_all();

}  // namespace pelsar::network_libraries
