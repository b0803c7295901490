#include "base/deferred_library.h"

#include <cstdint>
#include <string>

#include "base/lazy_library.h"

namespace pelsar::deferred_library {

void open(Library& library) {
    std::call_once(library.once, [&library] {
        // Never closed: the functions stay valid for the program's life.
        void* handle = lazy_library::open(library.soname, "kitaplık açılamadı");
        const std::string missing = std::string(library.soname) + " kitaplığında işlev yok";
        for (std::size_t i = 0; i < library.names.size(); ++i) {
            void* function = lazy_library::find(handle, library.names[i], missing);
            __atomic_store_n(&library.slots[i], function, __ATOMIC_RELEASE);
        }
    });
}

}  // namespace pelsar::deferred_library

// Called by the stubs (deferred_entry_x86_64.S) with the caller's arguments saved.
extern "C" __attribute__((visibility("hidden"))) void* pelsar_deferred_resolve(
    pelsar::deferred_library::Library* library, std::uint32_t index) {
    pelsar::deferred_library::open(*library);
    return __atomic_load_n(&library->slots[index], __ATOMIC_ACQUIRE);
}
