// The stream manager's event emitters and services in a real shell: once the event loop has
// ended, each emission fails and says so in a warning of its own; the services' host cursor is
// the presenter's, and what they make for a stream reads the state of the owners they were given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "app/stream_services.h"
#include "base/log.h"
#include "context/app_context.h"
#include "gui/x_session.h"
#include "media/metrics.h"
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

// The program's stream services in a real shell, over owners the test keeps.
struct ProgramStreamServices : ::testing::Test {
    pelsar::testing::XSession x;
    pelsar::shell::Builder builder;
    std::shared_ptr<pelsar::stream::PresenterService> presenter =
        std::make_shared<pelsar::stream::PresenterService>();
    std::shared_ptr<pelsar::stream::HostCursor> cursor =
        std::make_shared<pelsar::stream::HostCursor>();
    std::shared_ptr<pelsar::stream::AudioVolumeSetting> volume =
        std::make_shared<pelsar::stream::AudioVolumeSetting>();
    std::optional<pelsar::app::ProgramStreamServices> services;

    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        auto built =
            builder.build(pelsar::context::build_app_context(pelsar::context::embedded_assets()));
        ASSERT_TRUE(built) << built.error();
        services.emplace(*built, presenter, cursor,
                         std::make_shared<pelsar::stream::TransferChannel>(), volume);
    }
    void TearDown() override { presenter->retire(); }
};

// The program's stream services hand their host cursor to the presenter's surfaces and act on
// it for the stream's start and stop, so what the agent reports reaches every capture.
TEST_F(ProgramStreamServices, TheHostCursorIsTheOneThePresentersSurfacesShare) {
    services->start_presenter(pelsar::stream::PresenterStart{});
    const auto registry = presenter->registry_copy();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->host_cursor, cursor);

    services->set_host_cursor_visible(false);
    EXPECT_TRUE(cursor->hidden());
    cursor->store_position({10, 20});
    services->forget_host_pointer_position();
    EXPECT_FALSE(cursor->position());
    services->set_host_cursor_visible(true);
    EXPECT_FALSE(cursor->hidden());
}

// What the services make for a stream reads the owners they were given: the video decoder's
// stream size is the presenter's, the audio output's volume the set-up's.
TEST_F(ProgramStreamServices, TheDecodersReadTheirOwnersState) {
    auto video = services->new_video_decoder(std::make_shared<pelsar::stream::MetricsCollector>(),
                                             pelsar::stream::VideoBackendChoice::Software, 0);
    ASSERT_TRUE(video) << video.error();
    ASSERT_EQ((*video)->setup({tessaline::VideoFormat::H264, 1280, 720, 60}), 0);
    EXPECT_EQ(presenter->stream_size().read(), (pelsar::stream::FrameSize{1280, 720}));

    auto audio = services->new_audio_decoder();
    ASSERT_TRUE(audio) << audio.error();
    auto* renderer = dynamic_cast<pelsar::stream::OpusAudioRenderer*>(audio->get());
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->volume(), volume);
}
