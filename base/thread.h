// Thread naming, and groups of named threads with one owner. Linux keeps 15 bytes of a name;
// every name the program uses is unique in those.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

namespace pelsar {

// Names the calling thread (cut to 15 bytes at a character boundary) and remembers the full name
// for log and panic texts.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "main" for the process's first thread, or
// "<unnamed>".
std::string current_thread_name();

// A thread running `body` under `name`. It is named from this side too, so the name shows as soon
// as this returns. Throws std::system_error when the thread cannot be made.
std::thread start_named_thread(std::string name, std::function<void()> body);

// Threads with one owner. Each is named; those that have ended are joined when the next one
// starts, and join_all (or the destructor) joins the rest and refuses new ones. The group only
// waits: the owner first makes the bodies end (a stream that ends, a stop flag).
class ThreadGroup {
  public:
    ThreadGroup() = default;
    ~ThreadGroup() { join_all(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // The error text when the thread could not be made or the group is closed.
    tl::expected<void, std::string> spawn(std::string name, std::function<void()> body);
    void join_all();
    // Threads whose body has not returned yet.
    std::size_t running() const;

  private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    mutable std::mutex mutex_;
    std::list<Member> members_;
    bool closed_ = false;
};

}  // namespace pelsar
