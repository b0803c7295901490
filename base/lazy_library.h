// Libraries opened on their first call: the program defines each function it uses under the
// library's own name and hands on to the library's. A forwarded call has no error path of its
// own, so a library or function that is missing ends the program, naming it.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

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

// For a part that can answer "not available" instead (a link that cannot start): the library's
// functions are all found together when it is first needed, or the reason they are not is kept
// and logged once, and none of them is called.
class FunctionTable {
  public:
    // `failed` and `missing` as for open() and find().
    FunctionTable(const char* soname, std::span<const char* const> names, std::string failed,
                  std::string missing);
    FunctionTable(const FunctionTable&) = delete;
    FunctionTable& operator=(const FunctionTable&) = delete;

    // Opens the library and finds every function the first time it is asked, on any thread;
    // later calls answer the same.
    const tl::expected<void, std::string>& ready();
    // The address of names[index]. Asked with the library not ready, a caller that skipped
    // ready() is at fault: that ends the program, naming why.
    void* function(std::size_t index);

  private:
    const char* soname_;
    std::span<const char* const> names_;
    std::string failed_;
    std::string missing_;
    std::once_flag once_;
    tl::expected<void, std::string> ready_;
    std::vector<void*> functions_;
};

}  // namespace pelsar::lazy_library
