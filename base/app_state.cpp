/*
 * Holds two process-wide values that keep the first value stored. The version is published through
 * an atomic flag, so later reads take no lock; the handle sits behind a mutex and is returned as a
 * shared_ptr copy, which keeps the object alive for the caller.
 */
#include "base/app_state.h"

#include <atomic>
#include <mutex>

namespace pelsar {
namespace {
std::once_flag g_version_once;
std::string g_version;
std::atomic<bool> g_version_set{false};

std::mutex g_handle_mutex;
std::shared_ptr<AppHandle> g_handle;
}  // namespace

void set_app_version(std::string_view version) {
    std::call_once(g_version_once, [&] {
        g_version = std::string(version);
        // Pairs with the acquire load in app_version(): a reader that sees true also sees the
        // finished string.
        g_version_set.store(true, std::memory_order_release);
    });
}

std::optional<std::string> app_version() {
    if (!g_version_set.load(std::memory_order_acquire)) return std::nullopt;
    return g_version;
}

void set_app_handle(std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(g_handle_mutex);
    // A null argument leaves the slot empty, so a later call can still fill it.
    if (!g_handle) g_handle = std::move(handle);
}

std::shared_ptr<AppHandle> app_handle() {
    std::lock_guard lock(g_handle_mutex);
    return g_handle;
}

}  // namespace pelsar
