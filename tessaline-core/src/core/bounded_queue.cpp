/*
 * Keeps a doubly linked FIFO under one mutex: offer appends at the tail, while poll and wait take
 * from the head through unlink_head. After a shutdown, offer, poll, peek and wait fail at once;
 * draining refuses new entries but lets queued ones out. init must come first, since bound_ starts
 * at 0 and an offer would find the bound already reached.
 */
#include "core/bounded_queue.h"

namespace tessaline::core {

int BoundedQueue::init(int bound) {
    std::lock_guard lock(mutex_);
    head_ = tail_ = nullptr;
    bound_ = bound;
    count_.store(0);
    shut_down_ = false;
    draining_ = false;
    return 0;
}

int BoundedQueue::offer(void* data, QueueEntry* entry) {
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_ || draining_) return kQueueInterrupted;
        if (count_.load() == bound_) return kQueueBoundReached;
        entry->data = data;
        entry->next = nullptr;
        entry->previous = tail_;
        was_empty = head_ == nullptr;
        if (tail_ != nullptr) tail_->next = entry;
        tail_ = entry;
        if (head_ == nullptr) head_ = entry;
        count_.fetch_add(1);
    }
    // Signalling only when the queue stops being empty is enough for one consumer, which sleeps
    // only while head_ is null.
    if (was_empty) cond_.notify_one();
    return kQueueOk;
}

// Needs mutex_ held and head_ non-null; both callers test head_ first.
QueueEntry* BoundedQueue::unlink_head() {
    QueueEntry* entry = head_;
    head_ = entry->next;
    if (head_ != nullptr) {
        head_->previous = nullptr;
    } else {
        tail_ = nullptr;
    }
    count_.fetch_sub(1);
    entry->next = entry->previous = nullptr;
    return entry;
}

int BoundedQueue::poll(void** data) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return kQueueInterrupted;
    if (head_ == nullptr) return draining_ ? kQueueInterrupted : kQueueEmpty;
    *data = unlink_head()->data;
    return kQueueOk;
}

int BoundedQueue::peek(void** data) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return kQueueInterrupted;
    if (head_ == nullptr) return draining_ ? kQueueInterrupted : kQueueEmpty;
    *data = head_->data;
    return kQueueOk;
}

int BoundedQueue::wait(void** data) {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return head_ != nullptr || shut_down_ || draining_; });
    if (shut_down_) return kQueueInterrupted;
    if (head_ == nullptr) return kQueueInterrupted;  // draining and empty
    *data = unlink_head()->data;
    return kQueueOk;
}

// Leaves the flags and the entries' links untouched, so the returned chain still runs from the old
// head to the old tail.
QueueEntry* BoundedQueue::take_all() {
    std::lock_guard lock(mutex_);
    QueueEntry* all = head_;
    head_ = tail_ = nullptr;
    count_.store(0);
    return all;
}

void BoundedQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot test its condition, miss the change and then
        // sleep through the notification.
        shut_down_ = true;
    }
    cond_.notify_one();
}

void BoundedQueue::drain() {
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
    }
    cond_.notify_one();
}

QueueEntry* BoundedQueue::destroy() {
    return take_all();
}

}  // namespace tessaline::core
