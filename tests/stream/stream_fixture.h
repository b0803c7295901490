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
#include "connection/generations.h"
#include "fake_engine.h"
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
// out keeps it alive, since a stall watch may outlive the test by one tick.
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

// Stand-ins for the host cursor and transfer threads: each runs while its generation holds.
struct StandInWorkers {
    std::atomic<int> alive{0};
    std::mutex mutex;
    std::vector<std::string> hosts;

    template <typename Current>
    ThreadStart start(const std::string& host, std::uint64_t generation, Current current) {
        {
            std::lock_guard lock(mutex);
            hosts.push_back(host);
        }
        ++alive;
        std::thread([this, generation, current] {
            while (current() == generation)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            --alive;
        }).detach();
        return {};
    }
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (alive.load() != 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

// One scripted result of a session opening or a pairing: success, or a failure text.
struct Step {
    std::string error;  // empty: success
    static Step ok() { return {}; }
    static Step fail(std::string text) { return {std::move(text)}; }
};

class StreamFixture : public ::testing::Test {
  protected:
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<PhaseLog> phases = std::make_shared<PhaseLog>();
    std::shared_ptr<StandInWorkers> workers = std::make_shared<StandInWorkers>();
    std::shared_ptr<TestClock> test_clock = std::make_shared<TestClock>();
    std::atomic<bool> fullscreen{false};
    std::atomic<int> transfer_resets{0};
    std::atomic<int> frame_clears{0};
    std::atomic<bool> cursor_visible{false};
    std::mutex script_mutex;
    std::deque<Step> openings;  // empty: every opening connects
    std::deque<Step> pairings;
    std::atomic<int> opened{0};
    std::atomic<int> paired{0};
    std::vector<std::string> link_asks;  // host of each target_failed_since call
    std::function<bool(int ask)> link_answer = [](int) { return false; };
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

    StreamServices services() {
        StreamServices s;
        s.fullscreen_wanted = [this] { return fullscreen.load(); };
        s.clear_latest_frame = [this] { ++frame_clears; };
        s.set_host_cursor_visible = [this](bool v) { cursor_visible = v; };
        s.transfer_reset = [this] { ++transfer_resets; };
        s.start_host_cursor_thread = [w = workers](const std::string& host, std::uint64_t g) {
            return w->start(host, g, [] { return host_cursor_generation(); });
        };
        s.start_transfer_thread = [w = workers](const std::string& host, std::uint64_t g) {
            return w->start(host, g, [] { return transfer_generation(); });
        };
        s.target_failed_since = [this](const std::string& host, Instant) {
            std::lock_guard lock(script_mutex);
            link_asks.push_back(host);
            return link_answer(static_cast<int>(link_asks.size()));
        };
        return s;
    }

    Step next(std::deque<Step>& script) {
        std::lock_guard lock(script_mutex);
        if (script.empty()) return Step::ok();
        Step s = script.front();
        script.pop_front();
        return s;
    }

    std::shared_ptr<StreamManager> build() {
        StreamManagerParts parts;
        parts.stream_dir = std::filesystem::temp_directory_path() / "pelsar-stream-test";
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = engine;
        parts.services = services();
        parts.clock = test_clock->clock();
        parts.open_session = [this](const OpenRequest& r) -> tl::expected<void, std::string> {
            ++opened;
            r.manager.set_phase(phase::Connecting{"makine bilgisi"});
            if (during_opening) during_opening();
            if (auto a = check_setup_abandoned(r.epoch); !a) return a;
            Step s = next(openings);
            if (!s.error.empty()) return tl::unexpected(s.error);
            r.manager.set_phase(phase::Connecting{"oturum açılıyor"});
            return connect_into_slot(r.manager, r.terminate, {}, {}, nullptr, nullptr);
        };
        parts.pair_with_pin = [this](const PairRequest& r) -> tl::expected<void, std::string> {
            ++paired;
            r.manager.set_phase(phase::Pairing{"0421", r.target.host});
            Step s = next(pairings);
            if (!s.error.empty()) return tl::unexpected(s.error);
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

    tl::expected<void, std::string> start(const StreamTarget& t = target()) {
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
