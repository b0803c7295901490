/*
 * Keeps fullscreen open while one stream ends and the next one starts. arm() opens a short period
 * in which release() begins a transition instead of letting fullscreen close; step() then ends it
 * when a new stream shows up or time runs out. PresenterService acts on the returned flags, and
 * one mutex guards the shared state.
 */
#include "presenter/fullscreen_hold.h"

#include "base/log.h"
#include "media/decoded_frame.h"
#include "presenter/presenter.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
constexpr auto kArmedFor = 3s;
constexpr auto kTransitionFor = 10s;
constexpr std::string_view kTarget = "stream.presenter";

}  // namespace

FullscreenHold::FullscreenHold(Clock clock) : clock_(std::move(clock)) {}

// The caller must hold mutex_. The deadline itself no longer counts as ahead.
bool FullscreenHold::ahead_locked(std::chrono::steady_clock::time_point now) const {
    return state_ != State::Idle && now < deadline_;
}

void FullscreenHold::arm() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Arming again during a transition only extends it and keeps gap_seen_, so a gap already
    // noticed still counts.
    if (state_ == State::Transition) {
        deadline_ = now + kTransitionFor;
    } else {
        state_ = State::Armed;
        gap_seen_ = false;
        deadline_ = now + kArmedFor;
    }
}

bool FullscreenHold::release() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (state_ == State::Armed) {
        // Armed at 0 s and released at 2 s, the transition runs until 12 s. Released at 3 s, the
        // hold is over.
        if (now < deadline_) {
            state_ = State::Transition;
            gap_seen_ = false;
            deadline_ = now + kTransitionFor;
        } else {
            state_ = State::Idle;
        }
    }
    return ahead_locked(now);
}

bool FullscreenHold::step(bool live) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    switch (state_) {
        case State::Idle:
            return false;
        case State::Armed:
            if (now >= deadline_) state_ = State::Idle;
            return false;
        case State::Transition:
            // `live` may still be true for the old stream, so it counts as a new one only after a
            // step without it.
            if (gap_seen_ && live) {
                state_ = State::Idle;
                return false;
            }
            if (now < deadline_) {
                if (!live) gap_seen_ = true;
                return false;
            }
            state_ = State::Idle;
            // True tells the caller to close fullscreen. A stream that is live at the deadline
            // keeps it, even if no gap was seen.
            return !live;
    }
    return false;
}

void FullscreenHold::reset() {
    std::lock_guard lock(mutex_);
    // deadline_ can keep its old value, since ahead_locked is false in Idle.
    state_ = State::Idle;
    gap_seen_ = false;
}

bool FullscreenHold::holding() const {
    std::lock_guard lock(mutex_);
    return ahead_locked(clock_());
}

FullscreenHold::State FullscreenHold::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool FullscreenHold::gap_seen() const {
    std::lock_guard lock(mutex_);
    return gap_seen_;
}

void FullscreenHold::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

bool PresenterService::hold_fullscreen() {
    if (!fullscreen_wanted()) return false;
    hold_.arm();
    log::info(kTarget, "tam ekran geçiş boyunca açık tutulacak");
    return true;
}

void PresenterService::release_fullscreen_hold() {
    if (hold_.release()) {
        log::info(kTarget, "yayın kapanıyor: tam ekran geçiş için açık tutuluyor");
    } else {
        set_fullscreen_state(false);
        overlay_.set(std::nullopt);
    }
    // Runs on both paths, so frames_ is emptied even while fullscreen is held.
    frames_->clear();
}

void PresenterService::advance_fullscreen_hold(bool live) {
    if (hold_.step(live)) {
        log::info(kTarget, "geçişte yeni yayın gelmedi: tam ekran kapatılıyor");
        set_fullscreen_state(false);
    }
}

}  // namespace pelsar::stream
