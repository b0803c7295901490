#include "presenter/presenter.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "connection/connection_slot.h"
#include "media/presenter_waker.h"
#include "presenter/fullscreen_hold.h"
#include "presenter_internal.h"
#include "shell/main_loop_post.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.presenter";
constexpr auto kTick = std::chrono::milliseconds(4);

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

// The ticker `pelsar-presenter`. Its owner lives until the process exits and retires the thread
// there, before the waker and the log it uses are destroyed.
class Ticker {
  public:
    explicit Ticker(std::shared_ptr<PresenterWaker> waker)
        : thread_([this, waker = std::move(waker)] { run(*waker); }) {}
    ~Ticker() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

  private:
    void run(PresenterWaker& waker) {
        set_current_thread_name("pelsar-presenter");
        while (!stop_.load()) {
            std::this_thread::sleep_for(kTick);
            if (stop_.load()) return;
            if (!request_presenter_wake(waker)) {
                log::debug(kTarget, "ana iş parçacığı kapandı");
                return;
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

void start_presenter(shell::App app, PresenterStart start) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.items = std::move(start);
        r.app = app;
    }
    auto waker = PresenterWaker::create(shell::main_loop_post(app), presenter_wake);
    if (!set_presenter_waker(waker)) return;
    try {
        static Ticker ticker(std::move(waker));
    } catch (const std::system_error&) {
        // Without a ticker, steps come only from the decoder's wake requests.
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
    destroy_retired_surface();
    const bool live = presenter_live();
    advance_fullscreen_hold(live);
    const bool wanted = fullscreen_wanted();
    const auto target =
        choose_target(live, fullscreen_hold().holding(), wanted, surface_placement_get());
    static thread_local NoSurfaceWatch watch;
    watch.step(live, target.has_value(), surface_covered(), std::chrono::steady_clock::now());
    presenter_tick(target, live);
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
