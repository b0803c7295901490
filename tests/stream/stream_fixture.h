// A stream manager over the fake engine, with a scripted session opening and pairing, a phase
// log, stand-in per-stream workers that count themselves and a clock of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "connect.h"
#include "fake_engine.h"
#include "fake_services.h"
#include "stream/manager.h"
#include "stream/services.h"

namespace pelsar::stream::testing {

// The stream:phase events as JSON texts, in the order they were handed over.
class PhaseLog {
  public:
    void record(const StreamPhase& phase) {
        std::lock_guard lock(mutex_);
        events_.push_back(json::dump_compact(to_json(phase)));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string last() const {
        std::lock_guard lock(mutex_);
        return events_.empty() ? std::string() : events_.back();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Virtual time: sleeping advances it (and yields the thread for a moment). The clock it hands
// out keeps it alive.
struct TestClock : std::enable_shared_from_this<TestClock> {
    std::atomic<std::int64_t> ns{0};
    Instant now() const { return Instant(Duration(ns.load())); }
    void advance(Duration d) { ns.fetch_add(d.count()); }
    StreamClock clock() {
        auto self = shared_from_this();
        return StreamClock{[self] { return self->now(); },
                           [self](Duration d) {
                               self->advance(d);
                               std::this_thread::sleep_for(std::chrono::microseconds(200));
                           }};
    }
};

// One scripted result of a session opening or a pairing: success, or a failure.
struct Step {
    std::optional<StreamError> error;  // none: success
    static Step ok() { return {}; }
    static Step fail(StreamErrorKind kind) { return {StreamError(kind)}; }
    static Step fail(StreamError error) { return {std::move(error)}; }
    static Step fail(std::string text) { return {StreamError::other(std::move(text))}; }
};

class StreamFixture : public ::testing::Test {
  protected:
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<PhaseLog> phases = std::make_shared<PhaseLog>();
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<StandInWorkers> workers = services->workers;
    std::shared_ptr<TestClock> test_clock = std::make_shared<TestClock>();
    std::mutex script_mutex;
    std::deque<Step> openings;  // empty: every opening connects
    std::deque<Step> pairings;
    std::atomic<int> opened{0};
    std::atomic<int> paired{0};
    std::vector<StreamTarget> ended_sessions;
    std::string end_session_error;
    // Runs inside an opening after its first phase (the test's hook into the middle of it).
    std::function<void()> during_opening;

    std::shared_ptr<StreamManager> manager;

    void SetUp() override { manager = build(); }
    void TearDown() override {
        engine->join();
        if (manager) stop_stream(*manager, false, std::nullopt, std::nullopt);
        EXPECT_TRUE(workers->wait_idle());
    }

    Step next(std::deque<Step>& script) {
        std::lock_guard lock(script_mutex);
        if (script.empty()) return Step::ok();
        Step s = script.front();
        script.pop_front();
        return s;
    }

    // With `real_time`, the manager waits on the steady clock instead of the test's.
    std::shared_ptr<StreamManager> build(bool real_time = false) {
        StreamManagerParts parts = fake_parts(services);
        parts.stream_dir = std::filesystem::temp_directory_path() / "pelsar-stream-test";
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = engine;
        if (!real_time) parts.clock = test_clock->clock();
        parts.open_session = [this](const OpenRequest& r) -> tl::expected<void, StreamError> {
            ++opened;
            r.manager.set_phase(phase::Connecting{"makine bilgisi"});
            if (during_opening) during_opening();
            if (auto a = check_setup_abandoned(r.epoch); !a) return a;
            Step s = next(openings);
            if (s.error) return tl::unexpected(*s.error);
            r.manager.set_phase(phase::Connecting{"oturum açılıyor"});
            return connect_into_slot(r.manager, r.terminate, {}, {}, nullptr, nullptr);
        };
        parts.pair_with_pin = [this](const PairRequest& r) -> tl::expected<void, StreamError> {
            ++paired;
            r.manager.set_phase(phase::Pairing{"0421", r.target.host});
            Step s = next(pairings);
            if (s.error) return tl::unexpected(*s.error);
            return {};
        };
        parts.end_host_session = [this](const std::filesystem::path&,
                                        const StreamTarget& t) -> tl::expected<void, std::string> {
            std::lock_guard lock(script_mutex);
            ended_sessions.push_back(t);
            if (!end_session_error.empty()) return tl::unexpected(end_session_error);
            return {};
        };
        return std::make_shared<StreamManager>(std::move(parts));
    }

    static StreamTarget target(std::string host = "127.0.0.1") {
        StreamTarget t;
        t.host = std::move(host);
        t.bitrate_kbps = 12000;
        return t;
    }

    tl::expected<void, StreamError> start(const StreamTarget& t = target()) {
        return start_stream(manager, t, manager->capture_start_epoch());
    }

    template <typename Predicate>
    static bool wait_until(Predicate done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // The stop of a termination that came during the start finishes before the start stores
    // the connection (or the start goes on after a second).
    void let_the_stop_finish_first() {
        engine->after_termination = [this] {
            wait_until(
                [this] { return std::holds_alternative<phase::Stopped>(manager->current_phase()); },
                std::chrono::milliseconds(1000));
        };
    }

    // Waits until the phase holds `json` (a stop thread may still be on its way).
    bool wait_phase(const std::string& json) {
        return wait_until(
            [&] { return json::dump_compact(to_json(manager->current_phase())) == json; });
    }
};

}  // namespace pelsar::stream::testing
