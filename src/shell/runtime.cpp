/*
 * Runs queued closures on two sets of threads: a fixed group of workers for tasks, and a pool for
 * blocking jobs that grows on demand and shrinks after idling. One mutex guards both queues, the
 * thread lists and the stopping flag, and closures run with it released. A pool thread that leaves
 * moves its own handle to a finished list, which the next blocking submission or the shutdown
 * joins. Shutdown refuses new work, waits for running closures and then discards what was still
 * queued.
 */
#include "shell/runtime.h"

#include <algorithm>

#include "base/thread.h"

namespace pelsar::shell {

namespace detail {

// Rethrowing is the way to look inside an exception_ptr; id 7 with "boom" gives: task 7 panicked
// with message "boom". The pointer must not be null.
std::string failure_description(std::uint64_t id, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return "task " + std::to_string(id) + " panicked with message \"" + e.what() + "\"";
    } catch (...) {
        return "task " + std::to_string(id) + " panicked";
    }
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : options_(options) {
    std::size_t n = options_.workers;
    // hardware_concurrency may report 0, which becomes 2; 4 stays 4 and 16 becomes 8.
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.push_back(start_named_thread("pelsar-rt", [this] { worker_loop(); }));
    }
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    task_cv_.notify_one();
    return true;
}

std::uint64_t Runtime::next_job_id() {
    std::lock_guard lock(mutex_);
    return ++job_ids_;
}

bool Runtime::queue_blocking(std::function<void()> run, std::function<void()> drop) {
    std::list<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        blocking_jobs_.push_back({std::move(run), std::move(drop)});
        finished.splice(finished.end(), finished_);
        // With one idle thread and two queued jobs a thread is added; with two idle ones none is.
        // At max_blocking the job waits for a thread to come free.
        if (idle_blocking_ < blocking_jobs_.size() && blocking_.size() < options_.max_blocking) {
            auto it = blocking_.emplace(blocking_.end());
            // The new thread waits for the lock we hold before it looks at its own node.
            *it = start_named_thread("pelsar-blocking", [this, it] { blocking_loop(it); });
        }
    }
    blocking_cv_.notify_one();
    // These threads have already given up the mutex, so each join waits only for a thread's last
    // steps.
    for (auto& t : finished) t.join();
    return true;
}

void Runtime::worker_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        task_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
    }
}

void Runtime::blocking_loop(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_blocking_;
        const bool woke = blocking_cv_.wait_for(
            lock, options_.blocking_idle, [&] { return stopping_ || !blocking_jobs_.empty(); });
        --idle_blocking_;
        // Jobs come before the stop and idle checks, so a job queued just as the wait timed out is
        // still run.
        if (!blocking_jobs_.empty()) {
            auto job = std::move(blocking_jobs_.front().run);
            blocking_jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_ || !woke) {
            // Hand our own thread object to whoever joins next.
            finished_.splice(finished_.end(), blocking_, self);
            return;
        }
    }
}

// Joins the workers, so it must not run on one of them. A second call, such as the destructor's,
// finds the lists empty and drops nothing twice.
void Runtime::shutdown() {
    std::vector<std::thread> workers;
    std::deque<std::function<void()>> dropped_tasks;
    std::deque<BlockingJob> dropped_jobs;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        workers.swap(workers_);
        dropped_tasks.swap(tasks_);
        dropped_jobs.swap(blocking_jobs_);
    }
    task_cv_.notify_all();
    blocking_cv_.notify_all();
    for (auto& w : workers) w.join();
    // Pool threads leave once their current job ended; wait for all of them.
    while (true) {
        std::list<std::thread> finished;
        bool running;
        {
            std::lock_guard lock(mutex_);
            finished.splice(finished.end(), finished_);
            running = !blocking_.empty();
        }
        for (auto& t : finished) t.join();
        if (!running) break;
        blocking_cv_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Dropped work goes last, outside the lock: its captured state may answer or post.
    dropped_tasks.clear();
    // A dropped job gets drop in place of run, never both.
    for (auto& job : dropped_jobs) job.drop();
    dropped_jobs.clear();
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(mutex_);
    return blocking_.size();
}

}  // namespace pelsar::shell
