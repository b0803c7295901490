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
#include "presenter/fullscreen_hold.h"
#include "presenter_internal.h"
#include "shell/main_loop_post.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.presenter";
constexpr auto kTick = std::chrono::milliseconds(4);
constexpr auto kEventsTick = std::chrono::milliseconds(100);

struct Registry {
    std::mutex mutex;
    std::optional<PresenterStart> items;
    std::optional<shell::App> app;
};

Registry& registry() {
    static Registry r;
    return r;
}

struct Settings {
    std::mutex wanted_mutex;
    bool wanted = false;
    std::mutex anchor_mutex;
    std::optional<DesktopPoint> anchor;
    std::atomic<bool> covered{false};
    std::atomic<bool> vsync{false};
    std::atomic<std::uint64_t> presented{0};
};

Settings& settings() {
    static Settings s;
    return s;
}

PresenterTicker*& ticker_slot() {
    static PresenterTicker* ticker = nullptr;
    return ticker;
}

}  // namespace

void start_presenter(shell::App app, PresenterStart start) {
    if (start.connection_slot) start.connection_slot->set_store_listener(nudge_presenter);
    if (!start.input_settings) start.input_settings = app.state<InputSettings>();
    if (!start.input_settings) start.input_settings = std::make_shared<InputSettings>();
    if (!start.rumble) start.rumble = app.state<RumbleQueue>();
    if (!start.rumble) start.rumble = std::make_shared<RumbleQueue>();
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.items = std::move(start);
        r.app = app;
    }
    auto waker = PresenterWaker::create(shell::main_loop_post(app), presenter_wake);
    if (!set_presenter_waker(waker)) return;
    try {
        // Lives until the process exits and retires the thread there, before the waker and the
        // log it uses are destroyed.
        static PresenterTicker ticker(std::move(waker));
        ticker_slot() = &ticker;
    } catch (const std::system_error&) {
        // Without a ticker, steps come only from the decoder's wake requests.
    }
}

PresenterTicker* presenter_ticker() {
    return ticker_slot();
}

void nudge_presenter() {
    if (PresenterTicker* ticker = presenter_ticker()) ticker->nudge();
}

PresenterPace pace_after_step(bool live, bool has_target, bool holding, StepOutcome outcome) {
    if (live || has_target || holding || outcome.surface_open) return PresenterPace::Drawing;
    return outcome.sdl_running ? PresenterPace::Events : PresenterPace::Asleep;
}

PresenterTicker::PresenterTicker(std::shared_ptr<PresenterWaker> waker)
    : waker_(std::move(waker)), thread_([this] { run(); }) {}

PresenterTicker::~PresenterTicker() {
    {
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
    set_current_thread_name("pelsar-presenter");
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
        if (pace_ != pace) continue;
        lock.unlock();
        const bool posted = request_presenter_wake(*waker_);
        lock.lock();
        if (!posted) {
            log::debug(kTarget, "ana iş parçacığı kapandı");
            return;
        }
    }
}

std::optional<shell::App> presenter_app() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.app;
}

bool presenter_live() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.items && r.items->connection_slot && r.items->connection_slot->occupied();
}

std::optional<PresenterStart> presenter_registry_copy() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.items;
}

std::optional<SurfaceTarget> choose_target(bool live, bool hold_ahead, bool wanted,
                                           std::optional<SurfacePlacement> placement) {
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
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
    if (!warned_ && seconds >= 3) {
        warned_ = true;
        log::warn(kTarget,
                  "yayın canlı ama çizilecek yüzey yok ({} sn): arayüz yüzey ölçüsünü bildirmedi "
                  "ya da yüzey açılamadı — ekran siyah görünür",
                  seconds);
    }
}

void presenter_wake() {
    PresenterTicker* ticker = presenter_ticker();
    const std::uint64_t seen = ticker ? ticker->nudges() : 0;
    destroy_retired_surface();
    const bool live = presenter_live();
    advance_fullscreen_hold(live);
    const bool wanted = fullscreen_wanted();
    const bool holding = fullscreen_hold().holding();
    const auto target = choose_target(live, holding, wanted, surface_placement_get());
    static thread_local NoSurfaceWatch watch;
    watch.step(live, target.has_value(), surface_covered(), std::chrono::steady_clock::now());
    const StepOutcome outcome = presenter_tick(target, live);
    if (ticker) ticker->settle(pace_after_step(live, target.has_value(), holding, outcome), seen);
}

void count_presented_frame() {
    settings().presented.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t presented_frame_count() {
    return settings().presented.load(std::memory_order_relaxed);
}

void set_fullscreen_state(bool on) {
    if (!on) fullscreen_hold().reset();
    Settings& s = settings();
    {
        std::lock_guard lock(s.wanted_mutex);
        if (s.wanted == on) return;
        s.wanted = on;
    }
    log::info(kTarget, "tam ekran istendi: {}", on);
    nudge_presenter();
    std::function<void(const std::string&)> emit;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.items) emit = r.items->emit_hotkey;
    }
    if (emit) emit(on ? "fullscreen:on" : "fullscreen:off");
}

bool fullscreen_wanted() {
    Settings& s = settings();
    std::lock_guard lock(s.wanted_mutex);
    return s.wanted;
}

void set_fullscreen_anchor(std::optional<DesktopPoint> anchor) {
    Settings& s = settings();
    std::lock_guard lock(s.anchor_mutex);
    s.anchor = anchor;
}

std::optional<DesktopPoint> fullscreen_anchor() {
    Settings& s = settings();
    std::lock_guard lock(s.anchor_mutex);
    return s.anchor;
}

void set_surface_covered(bool covered) {
    settings().covered.store(covered);
}

bool surface_covered() {
    return settings().covered.load();
}

void set_vsync_wanted(bool enabled) {
    settings().vsync.store(enabled);
}

bool vsync_wanted() {
    return settings().vsync.load();
}

}  // namespace pelsar::stream
