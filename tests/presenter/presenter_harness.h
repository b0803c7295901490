// The presenter in a real shell under a private X server: the test's scenario runs on a driver
// thread while the main loop runs the shell and the presenter's steps. Pictures are put in a
// mailbox of the test's own; liveness is a flag.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection_slot.h"
#include "connection/recording_connection.h"
#include "gui/x_session.h"
#include "input/input_capture.h"
#include "input/rumble.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "presenter/presenter.h"
#include "presenter/surface_window.h"
#include "shell/shell.h"
#include "tessaline-common/host/log_capture.h"

namespace pelsar::testing {

context::AssetTable surface_assets();

struct Rgb {
    int r = 0, g = 0, b = 0;
};
Rgb rgb_of(std::uint32_t pixel);
bool near(Rgb a, Rgb b, int tolerance = 24);

// Colour bars (one per entry, left to right) as I420 or NV12, converted with libswscale.
std::shared_ptr<const stream::DecodedFrame> colour_bars(std::uint32_t width, std::uint32_t height,
                                                        const std::vector<Rgb>& bars,
                                                        stream::PixelLayout layout,
                                                        std::int64_t frame_id = 1);

class PresenterScene {
  public:
    PresenterScene();
    ~PresenterScene();

    // Runs the shell's loop on this thread and `scenario` on a driver thread; the loop ends when
    // the scenario returns (or after `deadline_s`).
    void run(const std::function<void(PresenterScene&)>& scenario, unsigned deadline_s = 60);

    // Runs `fn` on the main thread and waits for it.
    template <typename F>
    auto on_main(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        auto posted = app_->post_to_main_thread([promise, fn]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        });
        EXPECT_TRUE(posted);
        return future.get();
    }
    // Polls `pred` every 20 ms; false when it never held within `ms`.
    static bool wait_until(const std::function<bool()>& pred, int ms = 10000);

    shell::App& app() { return *app_; }
    // The main window's top-left corner on the root window.
    std::pair<int, int> window_origin();
    // An unreadable area reads as black, so a failed grab fails the comparison, not the test.
    Screenshot grab(int x, int y, int w, int h) {
        Screenshot shot = grab_screen(x, y, w, h);
        if (shot.pixels.empty()) {
            shot.width = w;
            shot.height = h;
            shot.pixels.assign(std::size_t(w) * h, 0);
        }
        return shot;
    }

    // A stream is live while the slot holds a connection: `next_connection` when one was put
    // there (a real one to a fake host), else the recording connection.
    void set_live(bool on);
    // Publishes into the scene presenter's latest-frame slot and wakes it.
    void publish(std::shared_ptr<const stream::DecodedFrame> frame);
    std::unique_ptr<stream::Connection> next_connection;
    std::uint64_t presented() const { return presenter->presented_frame_count(); }

    // Started by run on its shell and retired when that shell's loop ends.
    std::shared_ptr<stream::PresenterService> presenter =
        std::make_shared<stream::PresenterService>();
    std::shared_ptr<stream::ConnectionSlot> slot = std::make_shared<stream::ConnectionSlot>();
    std::shared_ptr<SendLog> sends = std::make_shared<SendLog>();
    std::shared_ptr<stream::MetricsCollector> metrics =
        std::make_shared<stream::MetricsCollector>();
    std::shared_ptr<stream::InputSettings> input = std::make_shared<stream::InputSettings>();
    std::shared_ptr<stream::RumbleQueue> rumble = std::make_shared<stream::RumbleQueue>();
    std::shared_ptr<stream::HostCursor> host_cursor = std::make_shared<stream::HostCursor>();
    std::atomic<int> captures{0};
    LogCapture log;
    std::mutex hotkeys_mutex;
    std::vector<std::string> hotkeys;

    int count_messages(const std::string& message) const;
    bool has_message_prefix(const std::string& prefix) const;

  private:
    std::optional<shell::App> app_;
};

// One X server per test process (gtest's ctest discovery runs each case in its own process).
class PresenterGuiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = new XSession(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_->ok()) GTEST_SKIP() << "no virtual X server: " << session_->error();
    }
    static XSession* session_;
};

// Turns the X server's key auto-repeat on or off; false when that did not take.
bool set_key_auto_repeat(bool on);

// Another X client holding the keyboard grab for its lifetime: keys go down but reach it alone.
class KeyboardThief {
  public:
    KeyboardThief();
    ~KeyboardThief();
    KeyboardThief(const KeyboardThief&) = delete;
    KeyboardThief& operator=(const KeyboardThief&) = delete;
    bool ok() const { return ok_; }

  private:
    void* display_ = nullptr;
    bool ok_ = false;
};

// The suites of the presenter's GUI cases, one X server each.
class SurfaceGui : public PresenterGuiTest {};
class ScreenshotGui : public PresenterGuiTest {};
class FullscreenHoldGui : public PresenterGuiTest {};
// Auto-repeat off: a key held while a case waits for the host stays one press, however slowly
// the machine runs.
class InputEndToEnd : public PresenterGuiTest {
  protected:
    void SetUp() override {
        PresenterGuiTest::SetUp();
        if (!IsSkipped()) {
            ASSERT_TRUE(set_key_auto_repeat(false));
        }
    }
};

// Where the input cases put the embedded surface, in the main window's page.
inline constexpr stream::SurfaceRect kInputRect{100, 50, 640, 400};

// A live stream on the embedded surface (kInputRect, a 320×180 picture) with the pointer on it
// and capture on.
void embedded_capture(PresenterScene& s);
// The mapped 1280-wide fullscreen window, or 0.
std::uint64_t fullscreen_window();
// A live stream in the fullscreen window (a 1280×720 picture), focused.
void fullscreen_capture(PresenterScene& s);

// An SDL virtual gamepad whose rumble callbacks record what the presenter plays.
struct VirtualPad {
    std::atomic<int> low{-1}, high{-1}, left{-1}, right{-1};
    // Attaches it on the main thread (SDL is the presenter's); the device index, or < 0.
    int attach(PresenterScene& s);
};

// Runs a program and returns its standard output (the test's own X tools: xdotool, xclip).
std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr);
// xdotool with these arguments, expected to succeed.
void xdotool(std::vector<std::string> args);

}  // namespace pelsar::testing
