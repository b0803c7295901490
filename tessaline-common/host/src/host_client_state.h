// The host client's hidden state: what the host last said with the installed pairing, and the
// request set-up, each behind its lock. A write guard left by an escaping exception marks its lock
// poisoned while still holding it, so no other thread sees the half-written value unmarked.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "server_info_parse.h"
#include "tessaline/host/host_client.h"
#include "transport.h"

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

// Shared use of a lock's value; readers never poison.
template <typename Lock>
class ReadGuard {
  public:
    explicit ReadGuard(Lock& lock) : lock_(lock), guard_(lock.mutex) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    bool poisoned() const { return lock_.poisoned; }
    const auto& operator*() const { return lock_.value; }
    const auto* operator->() const { return &lock_.value; }

  private:
    Lock& lock_;
    std::shared_lock<std::shared_mutex> guard_;
};

}  // namespace detail

struct HostClient::State {
    struct Cache {
        std::optional<PairingInfo> pairing;
        std::optional<ServerInfoResponse> server_info;
        std::optional<std::vector<App>> apps;
    };

    // A lock with Rust's poisoning: the mark is set when an exception leaves a write guard's
    // scope and never cleared.
    struct CacheLock {
        mutable std::shared_mutex mutex;
        std::atomic<bool> poisoned{false};
        Cache value;
    };
    struct AgentLock {
        std::mutex mutex;
        std::atomic<bool> poisoned{false};
        HostHttpClient value;
    };
    using CacheRead = detail::ReadGuard<CacheLock>;
    using CacheWrite = detail::WriteGuard<CacheLock>;
    using AgentGuard = detail::WriteGuard<AgentLock>;

    // /serverinfo, then with a pairing /serverinfo and /applist pinned; both locks are held.
    Result<void> refresh_locked(const HostClient& client, Cache& cache,
                                const HostHttpClient& agent);
    // One pinned request with the current set-up, under the agent lock.
    template <typename T>
    Result<T> secure_request(std::string_view https_address, const ClientInfo& info,
                             std::string_view path, const RequestBuilder& builder,
                             const ResponseParser<T>& parser);

    mutable CacheLock cache;
    AgentLock agent;
};

}  // namespace tessaline::host
