// A protocol engine of the tests: reports its stages synchronously during the start, and
// connection status, rumble and one termination from threads of its own, never during a stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/engine.h"

namespace pelsar::stream::testing {

// What one connection shares with the engine's own threads.
struct FakeLine {
    std::mutex mutex;  // held by every engine-thread report and by stop
    // Set once by stop, after which the handler, listener and sinks below are null. A report must
    // check it under the mutex before it touches them.
    bool stopped = false;
    bool terminated = false;
    std::shared_ptr<tessaline::SessionEventHandler> handler;
    std::shared_ptr<tessaline::ConnectionListener> listener;
    std::unique_ptr<tessaline::VideoDecoder> decoder;
    std::unique_ptr<tessaline::AudioRenderer> renderer;
    // Survives a stop, and while it is empty the estimate is an error.
    std::optional<std::chrono::milliseconds> rtt;
};

class FakeConnection final : public Connection {
  public:
    explicit FakeConnection(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
    ~FakeConnection() override { stop(); }

    // Takes the line's mutex, so it waits for a report in progress, and none runs after it
    // returns. A second call, such as the destructor's after an explicit stop, does nothing. The
    // sinks are stopped before they are released.
    void stop() override {
        std::lock_guard lock(line_->mutex);
        if (line_->stopped) return;
        line_->stopped = true;
        if (line_->decoder) line_->decoder->stop();
        if (line_->renderer) line_->renderer->stop();
        line_->handler.reset();
        line_->listener.reset();
        line_->decoder.reset();
        line_->renderer.reset();
    }
    // The second value is fixed: set_rtt(20 ms) gives 20 ms and 1 ms here.
    tl::expected<Rtt, StreamConnectionError> estimated_rtt() const override {
        std::lock_guard lock(line_->mutex);
        if (!line_->rtt)
            return tl::unexpected(
                StreamConnectionError::of(StreamConnectionError::Kind::ConnectionFailed));
        return Rtt{*line_->rtt, std::chrono::milliseconds(1)};
    }
    // This and the other send methods discard their input and return a default result, whether or
    // not the connection is stopped.
    SendResult send_mouse_move(std::int16_t, std::int16_t) const override { return {}; }
    SendResult send_mouse_position(std::int16_t, std::int16_t, std::int16_t,
                                   std::int16_t) const override {
        return {};
    }
    SendResult send_mouse_button(std::uint8_t, std::uint8_t) const override { return {}; }
    SendResult send_keyboard_event(std::int16_t, std::uint8_t, std::uint8_t) const override {
        return {};
    }
    SendResult send_scroll(std::int8_t) const override { return {}; }
    SendResult send_high_res_scroll(std::int16_t) const override { return {}; }
    SendResult send_hscroll(std::int8_t) const override { return {}; }
    SendResult send_high_res_hscroll(std::int16_t) const override { return {}; }
    SendResult send_controller_state(std::uint8_t, std::uint16_t, std::uint32_t, std::uint8_t,
                                     std::uint8_t, std::int16_t, std::int16_t, std::int16_t,
                                     std::int16_t) const override {
        return {};
    }
    SendResult send_controller_arrival(std::uint8_t, std::uint16_t, std::uint8_t, std::uint32_t,
                                       std::uint16_t) const override {
        return {};
    }

  private:
    std::shared_ptr<FakeLine> line_;
};

class FakeEngine final : public Engine {
  public:
    std::vector<std::string> stage_names = {"name resolution", "RTSP handshake",
                                            "control stream initialization"};
    // Fail this stage (index into stage_names) with this code.
    std::optional<std::pair<int, std::int32_t>> fail_stage;
    // Report this termination from an engine thread right after the start, then run
    // `after_termination` before the start returns (a test lets the stop finish first there).
    std::optional<std::int32_t> terminate_at_once;
    std::function<void()> after_termination;

    ~FakeEngine() override { join(); }

    // Runs on the caller's thread and takes over the handler, listener and sinks. With fail_stage
    // {1, 5} the listener sees stage 0 start and complete, stage 1 start and fail with 5, and then
    // an error is returned.
    tl::expected<std::unique_ptr<Connection>, StreamConnectionError> start_connection(
        ConnectionStart start) override {
        auto line = std::make_shared<FakeLine>();
        line->handler = std::move(start.handler);
        line->listener = std::move(start.listener);
        line->decoder = std::move(start.decoder);
        line->renderer = std::move(start.renderer);
        for (int i = 0; i < static_cast<int>(stage_names.size()); ++i) {
            line->listener->stage_starting(i);
            if (fail_stage && fail_stage->first == i) {
                line->listener->stage_failed(i, fail_stage->second);
                return tl::unexpected(
                    StreamConnectionError::of(StreamConnectionError::Kind::ConnectionFailed));
            }
            line->listener->stage_complete(i);
        }
        line->listener->connection_started();
        {
            // Published after the last stage, so a failed start leaves last() at the connection
            // before it, or null.
            std::lock_guard lock(mutex_);
            last_ = line;
        }
        // terminate() only starts the thread, so `after_termination` may run before the handler
        // has been told. A callback that needs the report finished has to wait for it.
        if (terminate_at_once) {
            terminate(*terminate_at_once);
            if (after_termination) after_termination();
        }
        return std::make_unique<FakeConnection>(line);
    }
    std::string stage_name(int stage) const override {
        if (stage < 0 || stage >= static_cast<int>(stage_names.size())) return "unknown";
        return stage_names[static_cast<std::size_t>(stage)];
    }
    std::string launch_query() const override { return "&corever=1"; }

    // Engine-thread reports on the last connection; nothing reaches a stopped one.
    void terminate(std::int32_t code) {
        // The flag belongs to the line, so a connection reports its first termination and drops
        // later ones, while a new start can report again.
        on_engine_thread([code](FakeLine& line) {
            if (line.terminated) return;
            line.terminated = true;
            line.handler->connection_terminated(code);
        });
    }
    void status(int status) {
        on_engine_thread(
            [status](FakeLine& line) { line.listener->connection_status_update(status); });
    }
    void rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) {
        on_engine_thread([=](FakeLine& line) { line.handler->rumble(controller, low, high); });
    }
    // Needs an earlier start that got through its stages, because last() is null until then.
    void set_rtt(std::optional<std::chrono::milliseconds> rtt) {
        auto line = last();
        std::lock_guard lock(line->mutex);
        line->rtt = rtt;
    }
    std::shared_ptr<FakeLine> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Waits for every engine thread started so far.
    void join() {
        // The threads are moved out first so that `mutex_` is free during the joins; a report that
        // calls back into last() would otherwise block for good. The list is left empty, so a
        // later call joins no thread twice.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

  private:
    template <typename F>
    void on_engine_thread(F report) {
        // Fetched before the lock below, since last() takes the same non-recursive mutex. The
        // report stays bound to this line even if another connection starts before the thread
        // runs.
        std::shared_ptr<FakeLine> line = last();
        if (!line) return;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([line, report] {
            // Held for the whole report, which keeps the handler and listener alive during the
            // call. A handler must therefore not stop this connection from within its callback, as
            // stop takes the same mutex.
            std::lock_guard held(line->mutex);
            if (!line->stopped) report(*line);
        });
    }

    // Guards `last_` and `threads_`; each line has its own mutex for the rest.
    mutable std::mutex mutex_;
    std::shared_ptr<FakeLine> last_;
    std::vector<std::thread> threads_;
};

}  // namespace pelsar::stream::testing
