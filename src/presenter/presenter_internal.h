// What the presenter's drawing step reads of its scheduling half.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "media/presenter_waker.h"
#include "presenter/presenter.h"

namespace pelsar::stream {

// Where a w×h picture sits, centred and scaled to fit, on an ow×oh output; none when a size is
// unknown or zero (the picture then covers the whole output).
struct PictureRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PictureRect&) const = default;
};
std::optional<PictureRect> letterbox(std::int64_t ow, std::int64_t oh, std::uint32_t w,
                                     std::uint32_t h);

// How often the ticker asks for a step: every 4 ms while there is something to draw (a stream, a
// surface, a hold); every 100 ms while SDL runs without a surface, so its events are still taken
// (it answers for the clipboard it may own); never before SDL runs.
enum class PresenterPace : std::uint8_t { Asleep, Events, Drawing };

struct StepOutcome {
    bool sdl_running = false;
    bool surface_open = false;
};

// The pace a step leaves behind.
PresenterPace pace_after_step(bool live, bool has_target, bool holding, StepOutcome outcome);

// The ticker `pelsar-presenter`: asks the waker for steps at the pace the last step left. It
// starts drawing, so the first step decides; a nudge from any thread asks for a step at once and
// keeps the drawing pace until a step that began after it settles. Retiring it joins the thread.
class PresenterTicker {
  public:
    explicit PresenterTicker(std::shared_ptr<PresenterWaker> waker);
    ~PresenterTicker();
    PresenterTicker(const PresenterTicker&) = delete;
    PresenterTicker& operator=(const PresenterTicker&) = delete;

    void nudge();
    // The nudges so far; a step reads it when it begins and hands it to settle.
    std::uint64_t nudges() const;
    // Main thread, at the end of a step that began when nudges() was `seen`.
    void settle(PresenterPace pace, std::uint64_t seen);
    PresenterPace pace() const;
    // How often the thread has gone to sleep with nothing to draw.
    std::uint64_t sleeps() const;

  private:
    void run();

    std::shared_ptr<PresenterWaker> waker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    PresenterPace pace_ = PresenterPace::Drawing;
    std::uint64_t nudges_ = 0;
    std::uint64_t sleeps_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The main thread's drawing state (presenter_draw.cpp): SDL once it runs, and the surface.
std::unique_ptr<Presenter, PresenterService::DrawingDrop> make_drawing(PresenterService& service);
// The drawing step; main thread only.
StepOutcome presenter_tick(Presenter& drawing, const std::optional<SurfaceTarget>& target,
                           bool live);
// At shutdown, on the main thread: the surface's input, textures, renderer and window go, in that
// order.
void close_drawing(Presenter& drawing);

}  // namespace pelsar::stream
