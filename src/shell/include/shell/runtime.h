// The task runtime behind slow commands: a few worker threads for tasks, and a blocking pool
// that grows on demand for work that waits on the network, the disk or other programs. Both are
// owned by the runtime, which retires every thread in shutdown().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

namespace pelsar::shell {

struct RuntimeOptions {
    std::size_t workers = 0;        // 0: the number of cores, at least 2, at most 8
    std::size_t max_blocking = 64;  // threads of the blocking pool at most
    std::chrono::milliseconds blocking_idle{10'000};  // an idle pool thread ends after this
};

namespace detail {

// The completion cell of one blocking job: the value or the description of its failure.
template <typename T>
struct JobState {
    using Result = tl::expected<T, std::string>;
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result> result;
    std::function<void(Result)> continuation;

    void complete(Result r) {
        std::function<void(Result)> next;
        {
            std::lock_guard lock(mutex);
            if (continuation) {
                next = std::move(continuation);
            } else {
                result = std::move(r);
            }
        }
        if (next) {
            next(std::move(r));
        }
        done_cv.notify_all();
    }
};

std::string failure_description(std::uint64_t id, std::exception_ptr error);

}  // namespace detail

// The handle of one blocking job. Either wait for it (join) or hand it a continuation (then).
template <typename T>
class JoinHandle {
  public:
    using Result = tl::expected<T, std::string>;
    explicit JoinHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

    // Blocks until the job ended; the error is the description of a job that did not complete.
    Result join() {
        std::unique_lock lock(state_->mutex);
        state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
        return std::move(*state_->result);
    }

    // Runs `next` with the result on the thread that finishes the job (at once when it already
    // has). Use either this or join, once.
    void then(std::function<void(Result)> next) {
        std::unique_lock lock(state_->mutex);
        if (state_->result) {
            Result r = std::move(*state_->result);
            state_->result.reset();
            lock.unlock();
            next(std::move(r));
            return;
        }
        state_->continuation = std::move(next);
    }

  private:
    std::shared_ptr<detail::JobState<T>> state_;
};

inline constexpr std::string_view kShuttingDown = "runtime is shutting down";

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task for the workers. False after shutdown began (the task is dropped).
    bool spawn(std::function<void()> task);

    // Runs `job` on the blocking pool. An exception that leaves the job is its failure
    // ("task N panicked ..."). After shutdown the handle reports "runtime is shutting down".
    template <typename F>
    auto spawn_blocking(F job) -> JoinHandle<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto state = std::make_shared<detail::JobState<T>>();
        const std::uint64_t id = next_job_id();
        auto run = [state, id, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    job();
                    state->complete({});
                } else {
                    state->complete(job());
                }
            } catch (...) {
                state->complete(
                    tl::unexpected(detail::failure_description(id, std::current_exception())));
            }
        };
        auto drop = [state] { state->complete(tl::unexpected(std::string(kShuttingDown))); };
        if (!queue_blocking(std::move(run), drop)) drop();
        return JoinHandle<T>(state);
    }

    // Stops taking work, drops queued tasks, waits for running ones and joins every thread.
    void shutdown();

    std::size_t blocking_threads() const;  // alive now, for tests

  private:
    struct BlockingJob {
        std::function<void()> run;
        std::function<void()> drop;  // answers a job that will never run
    };
    bool queue_blocking(std::function<void()> run, std::function<void()> drop);
    std::uint64_t next_job_id();
    void worker_loop();
    void blocking_loop(std::list<std::thread>::iterator self);
    void reap_finished_locked(std::list<std::thread>& finished);

    RuntimeOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable task_cv_;
    std::condition_variable blocking_cv_;
    bool stopping_ = false;
    std::deque<std::function<void()>> tasks_;
    std::deque<BlockingJob> blocking_jobs_;
    std::vector<std::thread> workers_;
    std::list<std::thread> blocking_;  // running pool threads
    std::list<std::thread> finished_;  // pool threads that ended, not yet joined
    std::size_t idle_blocking_ = 0;
    std::uint64_t job_ids_ = 0;
};

}  // namespace pelsar::shell
