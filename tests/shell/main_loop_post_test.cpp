// The waker's loop handle over the real shell: a task posted on the main thread runs on a later
// turn of the loop, never inside its caller; one posted from another thread runs on the main
// thread; once the loop has ended the post fails.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/app_context.h"
#include "gui/x_session.h"
#include "shell/main_loop_post.h"

namespace pelsar::testing {
context::AssetTable media_page_assets();
}

namespace pelsar::stream {
namespace {

TEST(PresenterWakerShell, PostsOnTheMainLoopAndNeverInline) {
    pelsar::testing::XSession x;
    if (!x.ok()) GTEST_SKIP() << "no virtual X server: " << x.error();
    shell::Builder builder;
    auto built = builder.build(context::build_app_context(pelsar::testing::media_page_assets()));
    ASSERT_TRUE(built) << built.error();
    shell::App app = *built;
    MainLoopPost post = shell::main_loop_post(app);

    bool inline_run = false;
    bool returned = false;
    std::atomic<int> ran{0};
    std::atomic<bool> on_main_from_thread{false};
    std::thread helper;
    const int code = app.run([&](shell::App& running, const shell::RunEvent& e) {
        if (e.kind != shell::RunEvent::Kind::Ready) return;
        EXPECT_TRUE(post([&] {
            inline_run = !returned;
            ++ran;
        }));
        returned = true;
        helper = std::thread([&, running] {
            EXPECT_TRUE(post([&, running] {
                on_main_from_thread = running.on_main_thread();
                ++ran;
                running.exit(0);
            }));
        });
    });
    helper.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(inline_run);
    EXPECT_TRUE(on_main_from_thread);
    EXPECT_FALSE(post([] {}));
}

}  // namespace
}  // namespace pelsar::stream
