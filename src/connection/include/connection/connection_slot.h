// The slot of the one running connection, shared by the stream manager, the presenter and the
// input capture. Input is sent under the slot's lock, so a stop that takes the connection out
// waits for a send in progress and no send reaches a stopped connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "connection/engine.h"

namespace pelsar::stream {

class ConnectionSlot {
  public:
    // Runs `fn` with the live connection under the slot's lock; false when the slot is empty.
    template <typename F>
    bool with_connection(F&& fn) const {
        std::lock_guard lock(mutex_);
        if (!connection_) return false;
        std::forward<F>(fn)(static_cast<const Connection&>(*connection_));
        return true;
    }

    bool occupied() const {
        std::lock_guard lock(mutex_);
        return connection_ != nullptr;
    }

    // Takes the connection out; the slot is empty afterwards.
    std::unique_ptr<Connection> take() {
        std::lock_guard lock(mutex_);
        return std::move(connection_);
    }

    // Stores `connection`; the one it replaces is returned to the caller, who drops it outside
    // the lock. The store listener then runs, outside the lock too.
    std::unique_ptr<Connection> store(std::unique_ptr<Connection> connection) {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            std::swap(connection_, connection);
            listener = store_listener_;
        }
        if (listener) listener();
        return connection;
    }

    // Who hears that a connection arrived: the presenter, which sleeps while nothing is live.
    void set_store_listener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        store_listener_ = std::move(listener);
    }

  private:
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::function<void()> store_listener_;
};

}  // namespace pelsar::stream
