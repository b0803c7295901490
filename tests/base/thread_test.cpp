// Named threads: the name shows as soon as the thread is made, cut for Linux at a character
// boundary while the thread itself keeps the full name; a group refuses new threads once joined.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <future>

#include "base/thread_names.h"

namespace pelsar {
namespace {

TEST(NamedThread, ShowsItsNameBeforeItsBodyRuns) {
    struct Case {
        std::string name;
        std::string kernel;  // what Linux keeps
    };
    const Case cases[] = {
        {"pelsar-short", "pelsar-short"},
        {"pelsar-video-summary", "pelsar-video-su"},
        {"pelsar-aççççç", "pelsar-aççç"},  // 15 bytes would end inside the fourth "ç"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> go;
        std::promise<std::string> seen;
        std::thread t = start_named_thread(c.name, [&, wait = go.get_future().share()] {
            wait.wait();
            seen.set_value(current_thread_name());
        });
        EXPECT_EQ(testing::threads_named(c.kernel), 1);
        go.set_value();
        EXPECT_EQ(seen.get_future().get(), c.name);
        t.join();
        EXPECT_EQ(testing::threads_named(c.kernel), 0);
    }
}

// A thread started while the owner retires the group would never be joined: it is refused.
TEST(ThreadGroup, RefusesNewThreadsOnceJoined) {
    ThreadGroup group;
    std::promise<void> go;
    ASSERT_TRUE(group.spawn("group-member", [wait = go.get_future().share()] { wait.wait(); }));
    EXPECT_EQ(testing::threads_named("group-member"), 1);
    EXPECT_EQ(group.running(), 1u);
    go.set_value();
    group.join_all();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(testing::threads_named("group-member"), 0);
    auto refused = group.spawn("group-late", [] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the thread group is closed");
}

}  // namespace
}  // namespace pelsar
