/*
 * Schedules the presenter's steps and stores the process-wide state they read. A request from the
 * ticker or another thread raises one pending flag and posts a step to the main loop; the step
 * gathers liveness, the hold, the fullscreen wish and the placement, picks a target and passes it
 * to the drawing code. Callbacks are copied out under their mutex and called after it is released,
 * so a callback may use this interface without blocking on that lock.
 */
#include "stream/presenter.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "stream/fullscreen_hold.h"
#include "stream/presenter_internal.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.presenter";
constexpr auto kTick = std::chrono::milliseconds(4);

struct Registry {
    std::mutex mutex;
    std::optional<PresenterRegistry> items;
    std::optional<shell::App> app;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Posts steps to the main loop; set once by the first start_presenter.
struct Waker {
    shell::App app;
    std::atomic<bool> pending{false};
};
// Goes from null to one Waker and is not cleared or freed afterwards, so the detached ticker and
// queued steps can use the pointer without a lock.
std::atomic<Waker*> g_waker{nullptr};

struct Settings {
    std::mutex wanted_mutex;
    bool wanted = false;
    std::mutex anchor_mutex;
    std::optional<DesktopPoint> anchor;
    std::atomic<bool> covered{false};
    std::atomic<bool> vsync{false};
    std::mutex source_mutex;
    PictureSource source;
};

Settings& settings() {
    static Settings s;
    return s;
}

void ticker_loop() {
    set_current_thread_name("pelsar-presenter");
    for (;;) {
        std::this_thread::sleep_for(kTick);
        if (g_waker.load(std::memory_order_acquire) == nullptr) return;
        if (!request_presenter_wake()) {
            log::debug(kTarget, "ana iş parçacığı kapandı");
            return;
        }
    }
}

// The flag is lowered by a destructor after the step, so this happens even if the step throws. A
// request that arrives while the step runs finds the flag still raised and posts nothing.
void presenter_wake_task() {
    struct ClearPending {
        ~ClearPending() {
            if (Waker* w = g_waker.load(std::memory_order_acquire))
                w->pending.store(false, std::memory_order_release);
        }
    } clear;
    presenter_wake();
}

}  // namespace

bool presenter_live() {
    std::function<bool()> live;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.items) live = r.items->live;
    }
    return live && live();
}

void start_presenter(shell::App app, PresenterRegistry items) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.items = std::move(items);
        r.app = app;
    }
    // A later call still replaces the registry above, but loses the exchange below and frees its
    // own Waker, so no second ticker starts and steps keep going to the first call's application.
    auto* waker = new Waker{app};
    Waker* expected = nullptr;
    if (!g_waker.compare_exchange_strong(expected, waker, std::memory_order_acq_rel)) {
        delete waker;
        return;
    }
    try {
        std::thread(ticker_loop).detach();
    } catch (const std::system_error&) {
        // Without a ticker, steps come only from the decoder's wake requests.
    }
}

std::optional<shell::App> presenter_app() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.app;
}

bool request_presenter_wake() {
    Waker* w = g_waker.load(std::memory_order_acquire);
    if (w == nullptr) return false;
    // Whoever raises the flag first posts the step; the others return true because one is already
    // on its way.
    if (w->pending.exchange(true, std::memory_order_acq_rel)) return true;
    return w->app.post_to_main_thread(presenter_wake_task).has_value();
}

// While live, the fullscreen wish wins over a recorded placement, and with neither there is no
// target. Without a live stream the placement is ignored, and fullscreen needs both the hold and
// the wish.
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
    // The duration is cut to whole seconds, so 2.9 s counts as 2 and stays quiet, while 3.0 s
    // warns. A step that has a target, is covered or is not live clears the start time, and the
    // next bare step begins a new count with a new warning allowed.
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
    destroy_retired_surface();
    const bool live = presenter_live();
    // The hold advances before the wish is read, because it can change that wish; the target below
    // then reflects the new state in the same step.
    advance_fullscreen_hold(live);
    const bool wanted = fullscreen_wanted();
    const auto target =
        choose_target(live, fullscreen_hold().holding(), wanted, surface_placement_get());
    static thread_local NoSurfaceWatch watch;
    watch.step(live, target.has_value(), surface_covered(), std::chrono::steady_clock::now());
    presenter_tick(target, live);
}

void set_picture_source(PictureSource source) {
    Settings& s = settings();
    std::lock_guard lock(s.source_mutex);
    s.source = std::move(source);
}

LatestPicture latest_picture() {
    std::function<LatestPicture()> latest;
    {
        Settings& s = settings();
        std::lock_guard lock(s.source_mutex);
        latest = s.source.latest;
    }
    return latest ? latest() : LatestPicture{};
}

void clear_presented_picture() {
    std::function<void()> clear;
    {
        Settings& s = settings();
        std::lock_guard lock(s.source_mutex);
        clear = s.source.clear;
    }
    if (clear) clear();
}

void set_fullscreen_state(bool on) {
    // The hold ends even when the wish was already off, so this stays ahead of the early return.
    if (!on) fullscreen_hold().reset();
    Settings& s = settings();
    {
        std::lock_guard lock(s.wanted_mutex);
        if (s.wanted == on) return;
        s.wanted = on;
    }
    log::info(kTarget, "tam ekran istendi: {}", on);
    std::function<void(std::string_view)> emit;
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

PresenterRegistry presenter_registry_copy() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Before the first start this yields a registry of empty functions, so a caller has to test
    // each one before calling it.
    return r.items.value_or(PresenterRegistry{});
}

bool presenter_registry_filled() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.items.has_value();
}

}  // namespace pelsar::stream
