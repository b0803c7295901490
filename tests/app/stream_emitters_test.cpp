// The stream manager's event emitters in a real shell: once the event loop has ended, each
// emission fails and says so in a warning of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/stream_services.h"
#include "base/log.h"
#include "context/app_context.h"
#include "gui/x_session.h"
#include "stream/phase.h"

using ::testing::ElementsAre;

namespace {

struct Warnings : pelsar::log::Layer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void on_event(const pelsar::log::Event& e) override {
        std::lock_guard lock(mutex);
        if (e.level == pelsar::log::Level::Warn)
            lines.push_back(std::string(e.target) + ": " + std::string(e.message));
    }
};

TEST(StreamEmitters, FailedEmissionsAreLoggedAsWarnings) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::shell::Builder builder;
    builder.setup([](pelsar::shell::App& app) -> tl::expected<void, std::string> {
        app.exit(0);
        return {};
    });
    auto built =
        builder.build(pelsar::context::build_app_context(pelsar::context::embedded_assets()));
    ASSERT_TRUE(built) << built.error();
    pelsar::shell::App app = *built;
    pelsar::app::StreamEmitters emitters = pelsar::app::stream_emitters(app);
    ASSERT_EQ(app.run([](pelsar::shell::App&, const pelsar::shell::RunEvent&) {}), 0);

    auto warnings = std::make_shared<Warnings>();
    {
        pelsar::log::ScopedDispatchForTesting scope(*pelsar::log::Filter::parse("warn"),
                                                    {warnings});
        emitters.phase(pelsar::stream::phase::Live{});
        emitters.capture(true);
        emitters.hotkey("fullscreen:on");
    }
    EXPECT_THAT(warnings->lines,
                ElementsAre("stream: faz olayı yayınlanamadı: window main is closed",
                            "stream: yakalama olayı yayınlanamadı: the event loop has ended",
                            "stream: kısayol olayı yayınlanamadı: the event loop has ended"));
}

}  // namespace
