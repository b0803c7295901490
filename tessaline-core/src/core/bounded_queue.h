// A blocking queue that links caller-owned entries between a stream's producer and its one
// consumer. The queue never allocates; whoever offers an entry frees it after taking it back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessaline::core {

struct QueueEntry {
    QueueEntry* next = nullptr;
    QueueEntry* previous = nullptr;
    void* data = nullptr;
};

enum QueueResult : int {
    kQueueOk = 0,
    kQueueInterrupted = 1,  // shut down, or draining and empty, or refusing entries
    kQueueBoundReached = 2,
    kQueueEmpty = 3,
};

class BoundedQueue {
  public:
    // Empty with both flags clear. Always 0 here; the result keeps the callers' error path.
    int init(int bound);
    int offer(void* data, QueueEntry* entry);
    int poll(void** data);
    int peek(void** data);
    // Waits for an entry, a shut-down or draining. Shut down wins over queued entries.
    int wait(void** data);
    // Detaches every entry at once; the caller frees them (follow `next`).
    QueueEntry* take_all();
    void shutdown();
    // The consumer still receives what is queued, then kQueueInterrupted.
    void drain();
    // An estimate: read without the lock.
    int count() const { return count_.load(std::memory_order_relaxed); }
    // The entries still queued; the queue is unusable until the next init.
    QueueEntry* destroy();

  private:
    QueueEntry* unlink_head();

    std::mutex mutex_;
    std::condition_variable cond_;
    QueueEntry* head_ = nullptr;
    QueueEntry* tail_ = nullptr;
    int bound_ = 0;
    std::atomic<int> count_{0};
    bool shut_down_ = false;
    bool draining_ = false;
};

}  // namespace tessaline::core
