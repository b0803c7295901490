/*
 * Schedules the presenter's steps and guards the state they share with other threads. The ticker
 * thread, or a nudge, requests a wake through the waker, which brings wake() onto the main loop.
 * Each step picks a target, draws, then settles the ticker's pace: 4 ms for drawing, 100 ms for
 * events alone, or sleep until the next nudge. Nudges do nothing until start() has made the
 * ticker, and retire() stops the steps before it takes the drawing state and registry apart.
 */
#include "presenter/presenter.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "connection/connection_slot.h"
#include "input/input_capture.h"
#include "input/rumble.h"
#include "media/presenter_waker.h"
#include "presenter_internal.h"
#include "shell/main_loop_post.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.presenter";
constexpr auto kTick = std::chrono::milliseconds(4);
constexpr auto kEventsTick = std::chrono::milliseconds(100);

}  // namespace

PresenterService::PresenterService()
    : surface_([this] { nudge(); }), drawing_(make_drawing(*this)) {}

PresenterService::~PresenterService() {
    std::shared_ptr<PresenterTicker> ticker;
    {
        std::lock_guard lock(ticker_mutex_);
        ticker = std::move(ticker_);
    }
    ticker.reset();
}

void PresenterService::start(shell::App app, PresenterStart start) {
    // The callbacks hold the presenter weakly because it owns the waker and, through the registry,
    // the connection slot; a strong pointer would close an ownership cycle and keep it alive.
    std::weak_ptr<PresenterService> self = weak_from_this();
    if (start.connection_slot) {
        start.connection_slot->set_store_listener([self] {
            if (auto presenter = self.lock()) presenter->nudge();
        });
    }
    // Settings and rumble each fall back from the caller's object to the application's and then to
    // a fresh one, so the registry holds neither as null.
    if (!start.input_settings) start.input_settings = app.state<InputSettings>();
    if (!start.input_settings) start.input_settings = std::make_shared<InputSettings>();
    if (!start.rumble) start.rumble = app.state<RumbleQueue>();
    if (!start.rumble) start.rumble = std::make_shared<RumbleQueue>();
    {
        std::lock_guard lock(registry_mutex_);
        items_ = std::move(start);
        app_ = app;
    }
    std::lock_guard lock(ticker_mutex_);
    // A repeated start replaces only the registry. The first waker stays, so outlets already
    // handed to decoders keep pointing at the one in use.
    if (waker_) return;
    waker_ = PresenterWaker::create(shell::main_loop_post(app), [self] {
        if (auto presenter = self.lock()) presenter->wake();
    });
    try {
        ticker_ = std::make_shared<PresenterTicker>(waker_);
    } catch (const std::system_error&) {
        // Without a ticker, steps come only from the decoder's wake requests.
    }
}

FrameOutlet PresenterService::frame_outlet() const {
    std::lock_guard lock(ticker_mutex_);
    return {frames_, waker_, stream_size_};
}

void PresenterService::retire() {
    if (retired_) return;
    // Set before anything is taken apart, so a step still queued on the main loop returns at once
    // in wake().
    retired_ = true;
    std::shared_ptr<PresenterTicker> ticker;
    {
        std::lock_guard lock(ticker_mutex_);
        ticker = std::move(ticker_);
    }
    ticker.reset();  // joins the thread unless a nudge still holds it; that one joins it then
    // The SDL window wraps the surface's X window, so the drawing side closes before that window
    // is destroyed.
    close_drawing(*drawing_);
    surface_.retire();
    // Moved into locals so that the last references are dropped after the registry lock is
    // released. The resets are needed because a moved-from optional still counts as holding a
    // value.
    std::optional<PresenterStart> items;
    std::optional<shell::App> app;
    {
        std::lock_guard lock(registry_mutex_);
        items = std::move(items_);
        items_.reset();
        app = std::move(app_);
        app_.reset();
    }
    if (items && items->connection_slot) items->connection_slot->set_store_listener({});
}

bool PresenterService::ticking() const {
    std::lock_guard lock(ticker_mutex_);
    return ticker_ != nullptr;
}

void PresenterService::nudge() {
    std::shared_ptr<PresenterTicker> ticker;
    {
        std::lock_guard lock(ticker_mutex_);
        // The copy keeps the ticker alive for this call even if retire() empties the slot
        // meanwhile.
        ticker = ticker_;
    }
    if (ticker) ticker->nudge();
}

// Between two streams, live is false but holding keeps the 4 ms pace, so the next stream or the
// end of the hold is noticed quickly.
PresenterPace pace_after_step(bool live, bool has_target, bool holding, StepOutcome outcome) {
    if (live || has_target || holding || outcome.surface_open) return PresenterPace::Drawing;
    return outcome.sdl_running ? PresenterPace::Events : PresenterPace::Asleep;
}

// The thread may enter run() before this constructor returns, so every member run() uses must be
// initialised before thread_.
PresenterTicker::PresenterTicker(std::shared_ptr<PresenterWaker> waker)
    : waker_(std::move(waker)),
      thread_(start_named_thread("pelsar-presenter", [this] { run(); })) {}

PresenterTicker::~PresenterTicker() {
    {
        // Changing the flag under the mutex keeps run() from missing it between its check and its
        // wait. The join comes after the unlock, since run() needs the mutex to leave.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PresenterTicker::nudge() {
    {
        std::lock_guard lock(mutex_);
        ++nudges_;
        pace_ = PresenterPace::Drawing;
    }
    changed_.notify_all();
    request_presenter_wake(*waker_);
}

std::uint64_t PresenterTicker::nudges() const {
    std::lock_guard lock(mutex_);
    return nudges_;
}

// `seen` is the nudge count from the step's start. If it was 5 and a nudge made it 6 during the
// step, a verdict of Asleep is dropped and the pace stays Drawing.
void PresenterTicker::settle(PresenterPace pace, std::uint64_t seen) {
    {
        std::lock_guard lock(mutex_);
        // A nudge during the step may have brought something the step did not see.
        if (nudges_ != seen || pace_ == pace) return;
        pace_ = pace;
    }
    changed_.notify_all();
}

PresenterPace PresenterTicker::pace() const {
    std::lock_guard lock(mutex_);
    return pace_;
}

std::uint64_t PresenterTicker::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void PresenterTicker::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const PresenterPace pace = pace_;
        if (pace == PresenterPace::Asleep) {
            ++sleeps_;
            changed_.wait(lock, [&] { return stop_ || pace_ != PresenterPace::Asleep; });
            continue;
        }
        // A change of pace cuts the wait short; the step it asks for comes from the nudge.
        changed_.wait_for(lock, pace == PresenterPace::Drawing ? kTick : kEventsTick,
                          [&] { return stop_ || pace_ != pace; });
        if (stop_) return;
        // The pace changed during the wait, so the loop starts over with the new interval instead
        // of requesting a step.
        if (pace_ != pace) continue;
        // Unlocked during the request, so nudge() and settle() need not wait for it.
        lock.unlock();
        const bool posted = request_presenter_wake(*waker_);
        lock.lock();
        if (!posted) {
            log::debug(kTarget, "ana iş parçacığı kapandı");
            return;
        }
    }
}

std::optional<shell::App> PresenterService::app() const {
    std::lock_guard lock(registry_mutex_);
    return app_;
}

bool PresenterService::live() const {
    std::lock_guard lock(registry_mutex_);
    return items_ && items_->connection_slot && items_->connection_slot->occupied();
}

std::optional<PresenterStart> PresenterService::registry_copy() const {
    std::lock_guard lock(registry_mutex_);
    return items_;
}

std::optional<SurfaceTarget> choose_target(bool live, bool hold_ahead, bool wanted,
                                           std::optional<SurfacePlacement> placement) {
    // Fullscreen wins over a recorded placement while live. Without a stream, a hold keeps only
    // fullscreen; the embedded surface gets no target.
    if (live) {
        if (wanted) return FullscreenTarget{};
        if (placement) return EmbeddedTarget{*placement};
        return std::nullopt;
    }
    if (hold_ahead && wanted) return FullscreenTarget{};
    return std::nullopt;
}

void NoSurfaceWatch::step(bool live, bool has_target, bool covered,
                          std::chrono::steady_clock::time_point now) {
    if (!live || has_target || covered) {
        since_.reset();
        return;
    }
    if (!since_) {
        since_ = now;
        warned_ = false;
        return;
    }
    // Whole seconds are truncated: 2.9 s counts as 2 and stays silent, 3.0 s warns. Another
    // warning needs the gap to end and a new one to last as long.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
    if (!warned_ && seconds >= 3) {
        warned_ = true;
        log::warn(kTarget,
                  "yayın canlı ama çizilecek yüzey yok ({} sn): arayüz yüzey ölçüsünü bildirmedi "
                  "ya da yüzey açılamadı — ekran siyah görünür",
                  seconds);
    }
}

void PresenterService::wake() {
    if (retired_) return;
    std::shared_ptr<PresenterTicker> ticker;
    {
        std::lock_guard lock(ticker_mutex_);
        ticker = ticker_;
    }
    // Read before any other state, so that a nudge arriving later in the step makes settle()
    // discard this step's verdict.
    const std::uint64_t seen = ticker ? ticker->nudges() : 0;
    surface_.destroy_retired();
    const bool is_live = live();
    // Runs before the wanted flag is read: a hold that runs out turns fullscreen off, and this
    // same step must choose its target accordingly.
    advance_fullscreen_hold(is_live);
    const bool wanted = fullscreen_wanted();
    const bool holding = hold_.holding();
    const auto target = choose_target(is_live, holding, wanted, surface_.placement());
    watch_.step(is_live, target.has_value(), surface_covered(), std::chrono::steady_clock::now());
    const StepOutcome outcome = presenter_tick(*drawing_, target, is_live);
    if (ticker)
        ticker->settle(pace_after_step(is_live, target.has_value(), holding, outcome), seen);
}

void PresenterService::count_presented_frame() {
    presented_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t PresenterService::presented_frame_count() const {
    return presented_.load(std::memory_order_relaxed);
}

void PresenterService::set_fullscreen_state(bool on) {
    // Comes before the early return, so an off request ends a hold even when fullscreen was
    // already off.
    if (!on) hold_.reset();
    {
        std::lock_guard lock(wanted_mutex_);
        if (wanted_ == on) return;
        wanted_ = on;
    }
    log::info(kTarget, "tam ekran istendi: {}", on);
    nudge();
    // The emitter is copied under the lock and called outside it, so a handler that calls back
    // into live() or app() does not deadlock.
    std::function<void(const std::string&)> emit;
    {
        std::lock_guard lock(registry_mutex_);
        if (items_) emit = items_->emit_hotkey;
    }
    if (emit) emit(on ? "fullscreen:on" : "fullscreen:off");
}

bool PresenterService::fullscreen_wanted() const {
    std::lock_guard lock(wanted_mutex_);
    return wanted_;
}

void PresenterService::set_fullscreen_anchor(std::optional<DesktopPoint> anchor) {
    std::lock_guard lock(anchor_mutex_);
    anchor_ = anchor;
}

std::optional<DesktopPoint> PresenterService::fullscreen_anchor() const {
    std::lock_guard lock(anchor_mutex_);
    return anchor_;
}

void PresenterService::set_surface_covered(bool covered) {
    covered_.store(covered);
}

bool PresenterService::surface_covered() const {
    return covered_.load();
}

void PresenterService::set_vsync_wanted(bool enabled) {
    vsync_.store(enabled);
}

bool PresenterService::vsync_wanted() const {
    return vsync_.load();
}

void PresenterService::set_step_events_handler(StepEventsHandler handler) {
    step_events_ = std::move(handler);
}

void PresenterService::pass_step_events(const std::vector<SDL_Event>& events, bool in_stream) {
    if (step_events_) step_events_(events, in_stream);
}

void PresenterService::request_screenshot() {
    screenshot_requested_.store(true, std::memory_order_release);
}

bool PresenterService::take_screenshot_request() {
    // Reads and clears in one operation: several requests before a picture give one screenshot,
    // and a request arriving just afterwards stays for the next.
    return screenshot_requested_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace pelsar::stream
