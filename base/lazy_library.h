// Libraries opened on their first call: the program defines each function it uses under the
// library's own name and hands on to the library's. A forwarded call has no error path of its
// own, so a library or function that is missing ends the program, naming it.
#pragma once

#include <dlfcn.h>

#include <string>

#include "base/panic.h"

namespace pelsar::lazy_library {

// The failure texts are `failed`: followed by the loader's reason, or the function's name.
inline void* open(const char* soname, const std::string& failed) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        panic(failed + ": " + (why ? why : soname));
    }
    return handle;
}

inline void* find(void* handle, const char* name, const std::string& missing) {
    void* symbol = dlsym(handle, name);
    if (!symbol) panic(missing + ": " + name);
    return symbol;
}

template <typename F>
struct ReturnOf;
template <typename R, typename... A>
struct ReturnOf<R(A...)> {
    using type = R;
};

}  // namespace pelsar::lazy_library
