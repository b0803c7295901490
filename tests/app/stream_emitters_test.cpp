// The stream manager's event emitters and services in a real shell: once the event loop has
// ended, each emission fails and says so in a warning of its own; the services' host cursor is
// the presenter's.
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

// The program's stream services hand their host cursor to the presenter's surfaces and act on
// it for the stream's start and stop, so what the agent reports reaches every capture.
TEST(ProgramStreamServices, TheHostCursorIsTheOneThePresentersSurfacesShare) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::shell::Builder builder;
    auto built =
        builder.build(pelsar::context::build_app_context(pelsar::context::embedded_assets()));
    ASSERT_TRUE(built) << built.error();
    auto presenter = std::make_shared<pelsar::stream::PresenterService>();
    auto cursor = std::make_shared<pelsar::stream::HostCursor>();
    pelsar::app::ProgramStreamServices services(
        *built, presenter, cursor, std::make_shared<pelsar::stream::TransferChannel>());

    services.start_presenter(pelsar::stream::PresenterStart{});
    const auto registry = presenter->registry_copy();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->host_cursor, cursor);

    services.set_host_cursor_visible(false);
    EXPECT_TRUE(cursor->hidden());
    cursor->store_position({10, 20});
    services.forget_host_pointer_position();
    EXPECT_FALSE(cursor->position());
    services.set_host_cursor_visible(true);
    EXPECT_FALSE(cursor->hidden());
    presenter->retire();
}
