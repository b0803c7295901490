// The presenter's decisions without a display: the fullscreen hold on a test clock, the target
// of a step, the ticker's pace, the no-surface watch, the letterbox, the screenshot bitmap and
// the surface commands' argument readers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "presenter/fullscreen_hold.h"
#include "presenter/overlay.h"
#include "presenter/presenter.h"
#include "presenter/surface_args.h"
#include "presenter_internal.h"
#include "screenshot.h"
#include "tessaline-common/host/log_capture.h"

using namespace pelsar;
using namespace pelsar::stream;
using namespace std::chrono_literals;
using State = FullscreenHold::State;

namespace {

// The returned function reads `now` through `this`: moving the time takes effect at the next call,
// and the TestClock must stay in place while the function is in use.
struct TestClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    FullscreenHold::Clock fn() {
        return [this] { return now; };
    }
};

// Member order matters. The presenter is destroyed before the clock its hold reads, and the log
// capture exists before the presenter is built.
class FullscreenHoldTest : public ::testing::Test {
  protected:
    void SetUp() override { presenter.fullscreen_hold().set_clock(clock.fn()); }
    TestClock clock;
    LogCapture log;
    PresenterService presenter;
};

}  // namespace

// hold_fullscreen reports false and arms nothing while fullscreen is not wanted.
TEST_F(FullscreenHoldTest, NotWantedChangesNothing) {
    EXPECT_FALSE(presenter.hold_fullscreen());
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
}

// An armed hold waits 3 s for the stop. At exactly 3 s it has lapsed, while the next case's 2.9 s
// is still in time, so this release goes to Idle, drops the wish for fullscreen and clears the
// overlay.
TEST_F(FullscreenHoldTest, StopAfterTheArmedDeadlineClosesFullscreenAndClearsOverlay) {
    presenter.set_fullscreen_state(true);
    // A 1×1 bitmap needs 4 bytes, one for each channel of its single pixel.
    presenter.overlay().set(OverlayBitmap{std::string(4, '\xff'), 1, 1, false, false});
    ASSERT_TRUE(presenter.hold_fullscreen());
    clock.now += 3s;
    presenter.release_fullscreen_hold();
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
    EXPECT_FALSE(presenter.fullscreen_wanted());
    EXPECT_EQ(presenter.overlay().current().second, nullptr);
}

// Walks the successful hand-over: armed, stopped in time, a gap without a stream, then a new live
// stream. The gap is what separates the old stream from its successor.
TEST_F(FullscreenHoldTest, NextStreamAfterAGapKeepsFullscreen) {
    presenter.set_fullscreen_state(true);
    ASSERT_TRUE(presenter.hold_fullscreen());
    clock.now += 2900ms;
    presenter.release_fullscreen_hold();
    EXPECT_TRUE(log.has_message("yayın kapanıyor: tam ekran geçiş için açık tutuluyor"));
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Transition);
    // A live step before any gap does not end the transition.
    presenter.advance_fullscreen_hold(true);
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Transition);
    // Four seconds without a stream stay well inside the 10 s of the transition. The first of
    // these steps already records the gap.
    for (int i = 0; i < 4; ++i) {
        clock.now += 1s;
        presenter.advance_fullscreen_hold(false);
        EXPECT_TRUE(presenter.fullscreen_hold().holding());
    }
    EXPECT_TRUE(presenter.fullscreen_hold().gap_seen());
    // The same call that changed nothing before the gap now ends the transition, and fullscreen
    // stays wanted.
    presenter.advance_fullscreen_hold(true);
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
    EXPECT_TRUE(presenter.fullscreen_wanted());
    EXPECT_FALSE(log.has_message("geçişte yeni yayın gelmedi: tam ekran kapatılıyor"));
}

// The transition lasts 10 s and its limit is inclusive: at 9999 ms fullscreen is still wanted, and
// one millisecond later the step closes it and logs the reason.
TEST_F(FullscreenHoldTest, NoSuccessorClosesFullscreenAtTheDeadline) {
    presenter.set_fullscreen_state(true);
    ASSERT_TRUE(presenter.hold_fullscreen());
    presenter.release_fullscreen_hold();
    clock.now += 9999ms;
    presenter.advance_fullscreen_hold(false);
    EXPECT_TRUE(presenter.fullscreen_wanted());
    clock.now += 1ms;
    presenter.advance_fullscreen_hold(false);
    EXPECT_FALSE(presenter.fullscreen_wanted());
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
    EXPECT_TRUE(log.has_message("geçişte yeni yayın gelmedi: tam ekran kapatılıyor"));
}

// Two ways out of a transition. With the stream live and no gap seen, the 10 s limit returns the
// hold to Idle but leaves fullscreen on. Leaving fullscreen by hand resets it at once, without the
// clock moving.
TEST_F(FullscreenHoldTest, TimeoutWhileLiveEndsSilentlyAndLeavingFullscreenResets) {
    presenter.set_fullscreen_state(true);
    ASSERT_TRUE(presenter.hold_fullscreen());
    presenter.release_fullscreen_hold();
    clock.now += 10s;
    presenter.advance_fullscreen_hold(true);
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
    EXPECT_TRUE(presenter.fullscreen_wanted());

    ASSERT_TRUE(presenter.hold_fullscreen());
    presenter.release_fullscreen_hold();
    presenter.set_fullscreen_state(false);
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Idle);
}

// On the test clock: the release at 0 s sets the limit to 10 s, the request at 8 s moves it to 18
// s, the release at 17 s leaves it there and the one at 18 s closes fullscreen. Had the second
// request not extended it, the release at 17 s would already be too late.
TEST_F(FullscreenHoldTest, SecondRequestExtendsAndSecondStopKeepsTheTransition) {
    presenter.set_fullscreen_state(true);
    ASSERT_TRUE(presenter.hold_fullscreen());
    presenter.release_fullscreen_hold();
    clock.now += 8s;
    ASSERT_TRUE(presenter.hold_fullscreen());  // 10 s from now
    clock.now += 9s;
    presenter.release_fullscreen_hold();  // unchanged, still ahead
    EXPECT_EQ(presenter.fullscreen_hold().state(), State::Transition);
    EXPECT_TRUE(presenter.fullscreen_wanted());
    clock.now += 1s;
    presenter.release_fullscreen_hold();
    EXPECT_FALSE(presenter.fullscreen_wanted());
}

// Fullscreen needs the wish plus either a live stream or a hold. The embedded surface needs a live
// stream and a placement; a hold does not keep it, as the fifth row shows. The last row has both
// wish and placement, but nothing to show.
TEST(PresenterTarget, FollowsLivenessHoldAndPlacement) {
    const SurfacePlacement p{0x42, 640, 400};
    struct Case {
        bool live, hold, wanted, placed;
        int expect;  // 0 none, 1 fullscreen, 2 embedded
    } cases[] = {
        {true, false, true, true, 1}, {true, false, false, true, 2}, {true, false, false, false, 0},
        {false, true, true, true, 1}, {false, true, false, true, 0}, {false, false, true, true, 0},
    };
    for (const Case& c : cases) {
        auto t =
            choose_target(c.live, c.hold, c.wanted, c.placed ? std::optional(p) : std::nullopt);
        // An empty result counts as 0, and a target that is not fullscreen counts as embedded.
        int got = !t ? 0 : std::holds_alternative<FullscreenTarget>(*t) ? 1 : 2;
        EXPECT_EQ(got, c.expect) << c.live << c.hold << c.wanted << c.placed;
    }
}

// Liveness, a target, a hold or an open surface is each enough for Drawing. With none of them, a
// running SDL still needs its events taken, and without SDL the ticker can sleep. The outcome's
// two flags are sdl_running and surface_open, in that order.
TEST(PresenterPace, DrawsWhileAnythingIsThereAndTakesEventsOnlyOnceSdlRuns) {
    struct Case {
        bool live, target, holding;
        StepOutcome outcome;
        PresenterPace pace;
    };
    const Case cases[] = {
        {false, false, false, {false, false}, PresenterPace::Asleep},
        {false, false, false, {true, false}, PresenterPace::Events},
        {true, false, false, {false, false}, PresenterPace::Drawing},
        {false, true, false, {false, false}, PresenterPace::Drawing},
        {false, false, true, {true, false}, PresenterPace::Drawing},
        // the step closed nothing yet: the surface is still there to close
        {false, false, false, {true, true}, PresenterPace::Drawing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pace_after_step(c.live, c.target, c.holding, c.outcome), c.pace)
            << c.live << c.target << c.holding << c.outcome.sdl_running << c.outcome.surface_open;
    }
}

// A main loop of our own that counts the steps posted to it.
struct CountingLoop {
    // Guards `tasks` and `total`, which the ticker's thread and the test's thread both touch.
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    // Never goes down, not even when run empties the queue, so a test can wait for "one more than
    // before".
    std::size_t total = 0;

    // The returned function keeps `this`, so the loop must outlive the waker and ticker that post
    // to it; the tests declare it first for that reason. Returning true tells the caller that the
    // task was accepted.
    MainLoopPost poster() {
        return [this](std::function<void()> task) {
            {
                std::lock_guard lock(mutex);
                tasks.push_back(std::move(task));
                ++total;
            }
            posted.notify_all();
            return true;
        };
    }
    // Returns at once when the count is already reached, and false after 20 s without it.
    bool wait_for_total(std::size_t n) {
        std::unique_lock lock(mutex);
        return posted.wait_for(lock, 20s, [&] { return total >= n; });
    }
    std::size_t posted_so_far() {
        std::lock_guard lock(mutex);
        return total;
    }
    // Takes the whole queue under the lock and runs it after unlocking. A task may therefore post
    // again without locking the mutex twice, and what it posts waits for the next run.
    void run() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(tasks);
        }
        for (auto& t : batch) t();
    }
};

TEST(PresenterTicker, SleepsAfterAStepWithNothingToDrawAndANudgeWakesIt) {
    CountingLoop loop;
    // The waker's callback needs the ticker and the ticker needs the waker, so the callback goes
    // through this pointer. It is set before the first loop.run, the one place where steps
    // execute.
    PresenterTicker* ticker = nullptr;
    PresenterPace found = PresenterPace::Asleep;
    std::uint64_t seen = 0;
    // `found` and `seen` stand for what a step reports: the pace it arrived at and the nudge count
    // it started from. The test changes them between runs.
    auto waker = PresenterWaker::create(loop.poster(), [&] { ticker->settle(found, seen); });
    PresenterTicker owned(waker);
    ticker = &owned;

    // It starts at the drawing pace, so the first step is asked for by itself.
    ASSERT_TRUE(loop.wait_for_total(1));
    loop.run();  // finds nothing to draw
    EXPECT_EQ(ticker->pace(), PresenterPace::Asleep);
    // A step already asked for when the pace changed may still come; then the thread sleeps.
    for (int i = 0; i < 20'000 && ticker->sleeps() == 0; ++i) {
        // Late steps have to be run as they come, or the ticker might wait for one still in the
        // queue. At 1 ms a round, the loop gives up after about 20 s.
        loop.run();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ticker->sleeps(), 1u);
    loop.run();
    // Taken once the thread sleeps and the queue is drained, so the next post counted can be put
    // down to the nudge.
    const std::size_t asleep_at = loop.posted_so_far();
    EXPECT_EQ(ticker->pace(), PresenterPace::Asleep);

    // A nudge asks for a step at once and the pace is drawing again: steps keep coming.
    ticker->nudge();
    ASSERT_TRUE(loop.wait_for_total(asleep_at + 1));
    EXPECT_EQ(ticker->pace(), PresenterPace::Drawing);
    found = PresenterPace::Drawing;
    // Brings the count up to date, so that settle does not take the earlier nudge for one that
    // arrived during this step.
    seen = ticker->nudges();
    loop.run();
    // No second nudge was given, so this further step comes from the drawing pace itself. The
    // sleep count staying at 1 shows that the thread did not doze off in between.
    EXPECT_TRUE(loop.wait_for_total(asleep_at + 2));
    EXPECT_EQ(ticker->sleeps(), 1u);
}

// settle is called directly here, so the waker's callback can be empty. A count older than the
// ticker's own means that a nudge came in during the step, and the pace found is discarded; with
// the current count it is taken over.
TEST(PresenterTicker, NudgeDuringAStepOutweighsWhatTheStepFound) {
    CountingLoop loop;
    PresenterTicker ticker(PresenterWaker::create(loop.poster(), [] {}));
    const std::uint64_t seen = ticker.nudges();
    ticker.nudge();  // a placement arrives while the step runs
    ticker.settle(PresenterPace::Asleep, seen);
    EXPECT_EQ(ticker.pace(), PresenterPace::Drawing);
    ticker.settle(PresenterPace::Events, ticker.nudges());
    EXPECT_EQ(ticker.pace(), PresenterPace::Events);
}

// The arguments of step are live, target, covered and the time. Three seconds without a target
// give one warning, which is not repeated at 9 s.
TEST(PresenterNoSurface, WarnsOnceAfterThreeSecondsNeverWhileCovered) {
    LogCapture log;
    const auto warnings = [&] {
        int n = 0;
        for (const auto& e : log.events())
            if (e.message.starts_with("yayın canlı ama çizilecek yüzey yok")) ++n;
        return n;
    };
    NoSurfaceWatch watch;
    auto t = std::chrono::steady_clock::time_point(1h);
    // Ten seconds of covered steps start no countdown: the next one is measured from the uncovered
    // step at t, which is why 2999 ms is still silent.
    for (int i = 0; i < 10; ++i) watch.step(true, false, true, t + i * 1s);
    EXPECT_EQ(warnings(), 0);
    watch.step(true, false, false, t);
    watch.step(true, false, false, t + 2999ms);
    EXPECT_EQ(warnings(), 0);
    watch.step(true, false, false, t + 3s);
    watch.step(true, false, false, t + 9s);
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(log.has_message(
        "yayın canlı ama çizilecek yüzey yok (3 sn): arayüz yüzey ölçüsünü bildirmedi ya da "
        "yüzey açılamadı — ekran siyah görünür"));
    // A target in between restarts the watch.
    watch.step(true, true, false, t + 10s);
    // The new countdown starts here, at 11 s, so the second warning is due at 14 s.
    watch.step(true, false, false, t + 11s);
    watch.step(true, false, false, t + 14s);
    EXPECT_EQ(warnings(), 2);
}

// Scales the picture to fit and halves the rest, rounding down. For 640×480 on 640×400 the width
// is 400 × 640 / 480 = 533 and the left edge (640 - 533) / 2 = 53. On a 1×1 output the height
// still comes out as 1, not 0. A zero size on either side gives no rectangle.
TEST(PresenterLetterbox, FitsAndCentres) {
    struct Case {
        std::int64_t ow, oh;
        std::uint32_t w, h;
        PictureRect expect;
    } cases[] = {
        {2560, 1440, 1920, 1080, {0, 0, 2560, 1440}},
        {1920, 1200, 1920, 1080, {0, 60, 1920, 1080}},
        {640, 400, 320, 180, {0, 20, 640, 360}},
        {640, 400, 640, 480, {53, 0, 533, 400}},
        {1, 1, 1920, 1080, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(letterbox(c.ow, c.oh, c.w, c.h), c.expect);
    EXPECT_EQ(letterbox(0, 400, 320, 180), std::nullopt);
    EXPECT_EQ(letterbox(640, 400, 0, 180), std::nullopt);
}

TEST(ScreenshotDib, GoldenThreeByTwo) {
    // Rows of B G R A, top row first.
    const std::vector<std::uint8_t> pixels = {
        1,  2,  3,  0xAA, 4,  5,  6,  0xAA, 7,  8,  9,  0xAA,  // top
        10, 11, 12, 0xAA, 13, 14, 15, 0xAA, 16, 17, 18, 0xAA,
    };
    auto dib = screenshot_dib(3, 2, 12, pixels);
    ASSERT_TRUE(dib);
    const std::vector<std::uint8_t> golden =
        {
            40, 0, 0,  0, 3,  0,  0,  0,  2,  0,  0,  0,  1,  0, 24, 0, 0, 0,
            0,  0, 24, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0,  0, 0, 0,
            0,  0, 0,  0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0,  0,  // bottom row first
            1,  2, 3,  4, 5,  6,  7,  8,  9,  0,  0,  0,
        };
    EXPECT_EQ(*dib, golden);
    // Three pixels of 3 bytes make 9, padded to 12 per row; two rows and the 40-byte header give
    // 64. The fourth byte of each source pixel is dropped.
    EXPECT_EQ(dib->size(), 64u);
}

TEST(ScreenshotDib, RefusesWhatDoesNotFit) {
    // 64 bytes are enough for 3×2 at pitch 12 (24 bytes) but not for 4×5 at pitch 16 (80 bytes).
    const std::vector<std::uint8_t> pixels(64, 0);
    EXPECT_FALSE(screenshot_dib(3, 2, 11, pixels));  // pitch below width × 4
    EXPECT_FALSE(screenshot_dib(0, 2, 12, pixels));
    EXPECT_FALSE(screenshot_dib(3, 0, 12, pixels));
    EXPECT_FALSE(screenshot_dib(4, 5, 16, pixels));  // buffer short of height × pitch
    // The pitch is exactly width × 4, a product that would wrap to 0 in 32 bits; the 64-byte
    // buffer is far too short for such a row.
    EXPECT_FALSE(screenshot_dib(0x80000000u, 1, 0x200000000ull, pixels));
    auto file = bmp_file(*screenshot_dib(3, 2, 12, pixels));
    // The file header adds 14 bytes: 14 + 64 = 78, and the pixels begin at 14 + 40 = 54.
    EXPECT_EQ(file.size(), 78u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(file[10], 54);
}

// Unknown fields are ignored and a negative y is accepted. Missing fields are reported in the
// order x, y, width, height, so the second row names x although three are absent. 2147483648 is
// one above the largest i32.
TEST(SurfaceArgs, RectReader) {
    struct Case {
        const char* json;
        const char* error;  // empty: accepted
    } cases[] = {
        {R"({"x":1,"y":-2,"width":640,"height":400,"extra":true})", ""},
        {R"({"height":1})", "missing field `x`"},
        {R"({"x":1,"y":2,"height":1})", "missing field `width`"},
        {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
        {R"({"x":2147483648,"y":2,"width":3,"height":4})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"x":1.5,"y":2,"width":3,"height":4})",
         "invalid type: floating point `1.5`, expected i32"},
        {R"([1,2,3,4])", "invalid type: sequence, expected struct SurfaceRect"},
    };
    for (const Case& c : cases) {
        auto r = read_surface_rect(json::Value::parse(c.json));
        if (*c.error == 0) {
            ASSERT_TRUE(r) << c.json << r.error();
            // Fits the single accepted row; another accepted row would need its own expected
            // value.
            EXPECT_EQ(*r, (SurfaceRect{1, -2, 640, 400}));
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Accepts digits with at most one leading plus, up to 4294967295. Signs alone, spaces, units and
// control characters are refused with the same text as a missing header.
TEST(SurfaceArgs, HeaderU32) {
    const std::string bad = "x-width başlığı eksik ya da geçersiz";
    struct Case {
        const char* value;
        std::optional<std::uint32_t> expect;
    } cases[] = {
        {"640", 640},       {"+640", 640}, {"4294967295", 4294967295u},
        {"0", 0},           {"640px", {}}, {"-1", {}},
        {"4294967296", {}}, {"+", {}},     {"", {}},
        {" 640", {}},       {"++1", {}},   {"6\x01", {}},
    };
    for (const Case& c : cases) {
        auto r = header_u32({{"x-width", c.value}}, "x-width");
        if (c.expect) {
            ASSERT_TRUE(r) << c.value;
            EXPECT_EQ(*r, *c.expect);
        } else {
            ASSERT_FALSE(r) << c.value;
            EXPECT_EQ(r.error(), bad);
        }
    }
    EXPECT_EQ(header_u32({}, "x-width").error(), bad);
}

// The body must hold width × height × 4 bytes, here 2 × 2 × 4 = 16. The two flags are set by the
// exact value "1" and by nothing else tried here; another value means false, not an error.
TEST(SurfaceArgs, OverlayRequest) {
    const std::string body(16, '\x7f');
    RequestHeaders h{
        {"x-width", "2"}, {"x-height", "2"}, {"x-dismissable", "1"}, {"x-windowed", "1 "}};
    auto ok = read_overlay_request(&body, h);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->dismissable);
    EXPECT_FALSE(ok->windowed);  // "1 " is not "1"
    h["x-dismissable"] = "true";
    EXPECT_FALSE(read_overlay_request(&body, h)->dismissable);

    const std::string short_body(15, '\0');
    EXPECT_EQ(read_overlay_request(&short_body, h).error(), "bitmap uzunluğu ölçüsüyle uyuşmuyor");
    // A null body means that the request carried no raw bytes, which is a different error from a
    // wrong length.
    EXPECT_EQ(read_overlay_request(nullptr, h).error(), "gövde ham bayt değil");
    EXPECT_EQ(read_overlay_request(&body, {{"x-width", "2"}}).error(),
              "x-height başlığı eksik ya da geçersiz");
    // A 0×0 bitmap needs 0 bytes, so the empty body matches and is accepted.
    const std::string empty;
    EXPECT_TRUE(read_overlay_request(&empty, {{"x-width", "0"}, {"x-height", "0"}}));
    // Sizes whose byte length wraps 32 or 64 bits to 0 are refused with an empty body.
    EXPECT_FALSE(read_overlay_request(&empty, {{"x-width", "65536"}, {"x-height", "16384"}}));
    // 2^31 × 2^31 × 4 is 2^64, which a 64-bit product would turn into 0, the length of the empty
    // body. The pair before it does the same at 2^32.
    EXPECT_FALSE(
        read_overlay_request(&empty, {{"x-width", "2147483648"}, {"x-height", "2147483648"}}));
}
