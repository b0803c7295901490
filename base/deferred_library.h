// Libraries the program calls directly but does not load at exec: each function it calls is
// defined in the program under the library's own name (hidden) as a jump through a slot. Until
// the library is open the slot leads to a stub that opens it, fills every slot and goes on to the
// function with the caller's arguments untouched, so variadic functions pass as any other. The
// definitions come from pelsar_deferred_library() in cmake/DeferredLibrary.cmake.
//
// Every library the program links costs the dynamic loader's every symbol lookup at exec a pass
// over it; these cost nothing until they are opened. A library or function that is missing ends
// the program, naming it: a call has no error path of its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>

namespace pelsar::deferred_library {

struct Library {
    const char* soname;
    std::span<const char* const> names;
    void** slots;  // one per name, read by the jumps without a lock
    std::once_flag once{};
};

// Opens the library and fills its slots the first time it is asked, on any thread (a caller that
// comes meanwhile waits); later calls return at once.
void open(Library& library);

}  // namespace pelsar::deferred_library
