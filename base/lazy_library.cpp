/*
 * Opens a library and looks up all its listed functions in one pass, keeping either the complete
 * table or the reason it failed. function() goes through ready(), so an address is read only after
 * the whole pass succeeded.
 */
#include "base/lazy_library.h"

#include "base/log.h"

namespace pelsar::lazy_library {

FunctionTable::FunctionTable(const char* soname, std::span<const char* const> names,
                             std::string failed, std::string missing)
    : soname_(soname), names_(names), failed_(std::move(failed)), missing_(std::move(missing)) {}

const tl::expected<void, std::string>& FunctionTable::ready() {
    // A failure returns normally from the closure, which marks the flag as done: the failed load
    // is not tried again.
    std::call_once(once_, [this] {
        auto fail = [this](std::string reason) {
            log::error("lazy_library", "{}", reason);
            ready_ = tl::unexpected(std::move(reason));
        };
        // Never closed: the functions stay valid for the program's life.
        void* handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            return fail(failed_ + ": " + (why ? why : soname_));
        }
        // Collected locally and moved over only when complete, so functions_ stays empty after a
        // failure.
        std::vector<void*> found;
        found.reserve(names_.size());
        for (const char* name : names_) {
            void* symbol = dlsym(handle, name);
            if (!symbol) return fail(missing_ + ": " + name);
            found.push_back(symbol);
        }
        functions_ = std::move(found);
    });
    // It starts out as success; only fail() changes it.
    return ready_;
}

void* FunctionTable::function(std::size_t index) {
    if (const auto& r = ready(); !r) panic(r.error());
    if (index >= functions_.size()) panic(missing_ + ": " + soname_);
    return functions_[index];
}

}  // namespace pelsar::lazy_library
