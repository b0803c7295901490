// The TLS, crypto, HTTP, XML, ENet and signature libraries the program calls are not loaded at
// exec (see base/CMakeLists.txt); each opens with its first call.
#pragma once

namespace pelsar::libraries_after_exec {

// Opens all of them now, on the calling thread, so that no later first call waits for the
// loader. Safe beside calls on other threads.
void open_all();

}  // namespace pelsar::libraries_after_exec
