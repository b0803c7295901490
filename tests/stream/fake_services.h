// Stand-ins for everything a stream manager is built with. FakeServices records what the manager
// asks of its neighbours, and its host cursor and transfer bodies run until their stream is
// retired; fake_parts() adds session steps that fail the test when one it does not expect runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/manager.h"
#include "stream/services.h"
#include "test_sinks.h"

namespace pelsar::stream::testing {

// Stand-ins for the bodies of the host cursor and transfer threads: each runs on the manager's
// thread while its stream is current. `running` counts the bodies made and not yet gone.
struct StandInWorkers {
    std::mutex mutex;
    std::vector<std::string> hosts;
    StreamTicket last_stream;  // the ticket of the last start
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    StreamWorker make(const std::string& host, const StreamTicket& stream) {
        {
            std::lock_guard lock(mutex);
            hosts.push_back(host);
            last_stream = stream;
        }
        ++*running;
        // Shared by every copy of the body: the count drops when the last one goes.
        std::shared_ptr<void> counted(nullptr, [running = running](void*) { --*running; });
        return [stream, counted] {
            while (stream.wait_current(std::chrono::seconds(1))) {
            }
        };
    }
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running->load() != 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

class FakeServices : public StreamServices {
  public:
    // What the tests steer and read.
    mutable std::atomic<bool> fullscreen{false};
    mutable std::atomic<int> transfer_resets{0};
    mutable std::atomic<int> frame_clears{0};
    mutable std::atomic<bool> cursor_visible{false};
    std::shared_ptr<StandInWorkers> workers = std::make_shared<StandInWorkers>();
    // The link's answer to its n-th question (from 1); link_asks() the hosts asked about.
    std::function<bool(int ask)> link_answer = [](int) { return false; };
    // The sinks of a connection: the counting decoder and the accepting renderer unless a test
    // gives its own.
    std::function<VideoDecoderResult(std::shared_ptr<MetricsCollector>)> video =
        [](std::shared_ptr<MetricsCollector>) -> VideoDecoderResult {
        return std::make_unique<CountingDecoder>();
    };
    std::function<AudioRendererResult()> audio = []() -> AudioRendererResult {
        return std::make_unique<AcceptingRenderer>();
    };

    std::vector<std::string> link_asks() const {
        std::lock_guard lock(mutex_);
        return link_asks_;
    }
    void clear_link_asks() {
        std::lock_guard lock(mutex_);
        link_asks_.clear();
    }

    VideoDecoderResult new_video_decoder(std::shared_ptr<MetricsCollector> metrics,
                                         VideoBackendChoice, std::uint32_t) const override {
        return video(std::move(metrics));
    }
    AudioRendererResult new_audio_decoder() const override { return audio(); }
    bool hevc_decoder_available() const override { return false; }
    void clear_latest_frame() const override { ++frame_clears; }

    void start_presenter(PresenterStart) const override {}
    bool fullscreen_wanted() const override { return fullscreen.load(); }
    void release_fullscreen_hold() const override {}

    void queue_rumble(const RumbleRequest&) const override {}
    void set_host_cursor_visible(bool visible) const override { cursor_visible = visible; }
    void forget_host_pointer_position() const override {}
    StreamWorker host_cursor_channel(const std::string& host,
                                     const StreamTicket& stream) const override {
        return workers->make(host, stream);
    }

    void transfer_reset() const override { ++transfer_resets; }
    StreamWorker transfer_channel(const std::string& host,
                                  const StreamTicket& stream) const override {
        return workers->make(host, stream);
    }

    bool target_failed_since(const std::string& host, Instant) const override {
        int ask;
        {
            std::lock_guard lock(mutex_);
            link_asks_.push_back(host);
            ask = static_cast<int>(link_asks_.size());
        }
        return link_answer(ask);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> link_asks_;
};

// Whole parts over `services`; the opening, pairing and session end fail the test when run.
inline StreamManagerParts fake_parts(
    std::shared_ptr<const StreamServices> services = std::make_shared<FakeServices>()) {
    StreamManagerParts parts;
    parts.emit_phase = [](const StreamPhase&) {};
    parts.services = std::move(services);
    parts.open_session = [](const OpenRequest&) -> tl::expected<void, StreamError> {
        ADD_FAILURE() << "this test opens no session";
        return tl::unexpected(StreamError::other("no session opening here"));
    };
    parts.pair_with_pin = [](const PairRequest&) -> tl::expected<void, StreamError> {
        ADD_FAILURE() << "this test pairs with no host";
        return tl::unexpected(StreamError::other("no pairing here"));
    };
    parts.end_host_session = [](const std::filesystem::path&,
                                const StreamTarget&) -> tl::expected<void, std::string> {
        ADD_FAILURE() << "this test ends no host session";
        return tl::unexpected(std::string("no session end here"));
    };
    return parts;
}

}  // namespace pelsar::stream::testing
