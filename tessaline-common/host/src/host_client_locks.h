// The host client's lock guards. A write guard left by an escaping exception marks its lock
// poisoned while still holding it, so no other thread sees the half-written value unmarked.
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "tessaline/host/host_client.h"

namespace tessaline::host {

namespace detail {

// Exclusive use of a lock's value; poisons the lock when left by an exception.
template <typename Lock>
class WriteGuard {
  public:
    explicit WriteGuard(Lock& lock)
        : lock_(lock), guard_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~WriteGuard() {
        if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    bool poisoned() const { return lock_.poisoned; }
    auto& operator*() { return lock_.value; }
    auto* operator->() { return &lock_.value; }

  private:
    Lock& lock_;
    std::unique_lock<decltype(Lock::mutex)> guard_;
    int exceptions_;
};

}  // namespace detail

// Readers never poison.
class HostClient::CacheRead {
  public:
    explicit CacheRead(CacheLock& lock) : lock_(lock), guard_(lock.mutex) {}
    CacheRead(const CacheRead&) = delete;
    CacheRead& operator=(const CacheRead&) = delete;

    bool poisoned() const { return lock_.poisoned; }
    const Cache& operator*() const { return lock_.value; }
    const Cache* operator->() const { return &lock_.value; }

  private:
    CacheLock& lock_;
    std::shared_lock<std::shared_mutex> guard_;
};

}  // namespace tessaline::host
