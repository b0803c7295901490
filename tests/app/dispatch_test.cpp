/*
 * Checks that a command waiting for the blocking pool neither ties up a task worker nor goes
 * unanswered. PoolRuntime forwards tasks and pool jobs to a real shell runtime with one worker,
 * and the dispatch helper turns the reply callback into a future. Jobs built on held_job block on
 * g_release, so a test decides when they end and can see what else gets answered meanwhile.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/commands.h"
#include "shell/runtime.h"

using namespace pelsar;
using namespace std::chrono_literals;

namespace {

// The dispatcher's view of a shell runtime; nothing but the task workers and the pool.
class PoolRuntime final : public app::DispatchRuntime {
  public:
    // Keeps a reference, so the shell runtime must outlive this adapter and the calls made through
    // it.
    explicit PoolRuntime(shell::Runtime& runtime) : runtime_(runtime) {}
    void spawn_task(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
    void run_blocking(std::function<app::Answer()> job,
                      std::function<void(tl::expected<app::Answer, std::string>)> done) override {
        // The continuation receives either the job's answer or an error text, which is how a
        // throwing or refused job still reaches the caller.
        runtime_.spawn_blocking(std::move(job)).then(std::move(done));
    }
    // Refuses each post with an error, so a command that relied on the main thread would fail
    // visibly here instead of waiting.
    tl::expected<void, std::string> post_to_main_thread(std::function<void()>) override {
        return tl::unexpected(std::string("no main thread"));
    }
    GdkDisplay* display_of(std::string_view) override { return nullptr; }
    std::shared_ptr<void> state_erased(std::type_index) override { return nullptr; }
    std::string state_not_managed_text(std::string_view, std::string_view) override { return {}; }

  private:
    shell::Runtime& runtime_;
};

// A body that holds its pool thread until the test lets it go.
std::shared_future<void> g_release;

// g_release must refer to a live promise by now, since waiting on an empty future is undefined.
// Both tests assign it before dispatching a row that ends up here.
app::Answer held_job() {
    g_release.wait();
    return json::Ordered("pool");
}

// Blocks whichever thread calls it, so its row is marked TaskAndPool to have the body itself run
// on the pool.
app::Reply held_on_the_pool(const app::IpcCall&, app::DispatchRuntime&) {
    return held_job();
}

// Returns at once from the task worker and hands over the blocking part as a pool job.
app::Reply leaves_the_pool_a_held_job(const app::IpcCall&, app::DispatchRuntime&) {
    return app::Reply::on_pool(held_job);
}

app::Reply answers_at_once(const app::IpcCall&, app::DispatchRuntime&) {
    return json::Ordered("task");
}

app::Reply throws_on_the_pool(const app::IpcCall&, app::DispatchRuntime&) {
    throw std::runtime_error("boom");
}

std::future<app::Answer> dispatch(const app::CommandRow& row,
                                  const std::shared_ptr<app::DispatchRuntime>& runtime) {
    // The promise is shared so that the callback can be copied and still have it after this
    // function returns. The callback must run once: a second set_value would throw.
    auto answered = std::make_shared<std::promise<app::Answer>>();
    auto future = answered->get_future();
    app::dispatch_row(row,
                      {std::string(row.name), *app::IpcArgs::from_json_text("{}"), "main",
                       [answered](app::Answer answer) { answered->set_value(std::move(answer)); }},
                      runtime);
    return future;
}

}  // namespace

// With a single task worker, commands that wait for the pool must leave it free: a plain task
// command is answered while every pool job is still held.
TEST(Dispatch, CommandsWaitingForThePoolLeaveTheTaskWorkerFree) {
    const app::CommandRow rows[] = {
        {"held_on_the_pool", app::Runs::TaskAndPool, held_on_the_pool},
        {"leaves_the_pool_a_held_job", app::Runs::Task, leaves_the_pool_a_held_job},
    };
    shell::Runtime rt({.workers = 1});
    auto runtime = std::make_shared<PoolRuntime>(rt);
    // Goes before the runtime: a failing check still lets the held jobs end.
    std::promise<void> release;
    // If a failed check leaves the test early, destroying the unfulfilled promise makes the shared
    // future ready, and wait() returns without throwing.
    g_release = release.get_future().share();
    std::vector<std::future<app::Answer>> held;
    for (const auto& row : rows) held.push_back(dispatch(row, runtime));
    // A second round makes four held calls against one worker, so a single blocked call would
    // already stop the quick one.
    for (const auto& row : rows) held.push_back(dispatch(row, runtime));

    const app::CommandRow task{"answers_at_once", app::Runs::Task, answers_at_once};
    auto quick = dispatch(task, runtime);
    ASSERT_EQ(quick.wait_for(60s), std::future_status::ready)
        << "a task worker is held by a command waiting for the pool";
    EXPECT_EQ(quick.get(), app::Answer(json::Ordered("task")));
    // A zero wait reads the state without blocking. It has to come before the release, because it
    // proves that the quick answer overtook all held calls.
    for (auto& f : held) EXPECT_NE(f.wait_for(0s), std::future_status::ready);

    release.set_value();
    for (auto& f : held) EXPECT_EQ(f.get(), app::Answer(json::Ordered("pool")));
}

TEST(Dispatch, APoolJobThatFailsOrNeverRunsIsAnsweredWithTheRowsText) {
    shell::Runtime rt({.workers = 1});
    auto runtime = std::make_shared<PoolRuntime>(rt);
    // The last field is the text put in front of a failure, so the error below starts with
    // "olmadı: " and goes on with the panic message.
    const app::CommandRow throwing{"throws_on_the_pool", app::Runs::TaskAndPool, throws_on_the_pool,
                                   "olmadı: "};
    const app::Answer failed = dispatch(throwing, runtime).get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("olmadı: task ")) << failed.error();
    EXPECT_NE(failed.error().find("panicked with message \"boom\""), std::string::npos);

    // A pool that takes no more work answers the call rather than leaving it open.
    std::promise<void> release;
    g_release = release.get_future().share();
    // Released in advance, so the job could not block if the pool did run it; it would then answer
    // "pool" and fail the check below.
    release.set_value();
    rt.shutdown();
    const app::CommandRow main{"main_leaves_the_pool_a_held_job", app::Runs::Main,
                               leaves_the_pool_a_held_job};
    // get() has no time limit, so a call left open would hang here. This row has no text of its
    // own, and the error is the bare shutdown text.
    const app::Answer dropped = dispatch(main, runtime).get();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), shell::kShuttingDown);
}
