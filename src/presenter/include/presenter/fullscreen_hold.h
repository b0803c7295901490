// Keeping the fullscreen window open across a switch from one stream to the next. The web UI
// asks for the hold just before it stops the old stream; the stop turns it into a timed
// transition that every presenter step advances until the next stream is live or time runs out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace pelsar::stream {

class FullscreenHold {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    enum class State { Idle, Armed, Transition };

    explicit FullscreenHold(Clock clock = std::chrono::steady_clock::now);

    // The web UI's request while fullscreen is wanted: armed for 3 s, or a running transition
    // extended to 10 s from now.
    void arm();
    // At a stream stop: an armed hold whose deadline is ahead becomes a transition of 10 s, an
    // expired one ends. True when the hold keeps fullscreen across this stop.
    bool release();
    // One presenter step. True when a transition ran out with no stream live: the caller turns
    // fullscreen off.
    bool step(bool live);
    void reset();

    // Active and its deadline still ahead.
    bool holding() const;
    State state() const;
    bool gap_seen() const;
    void set_clock(Clock clock);

  private:
    bool ahead_locked(std::chrono::steady_clock::time_point now) const;

    mutable std::mutex mutex_;
    Clock clock_;
    State state_ = State::Idle;
    bool gap_seen_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace pelsar::stream
