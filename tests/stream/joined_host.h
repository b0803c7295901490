// The fake host's HTTP side joined with its streaming side: each launch or resume starts the
// streaming side afresh with that launch's input keys, and the PIN the client shows (its pairing
// phase) is the one typed on the host.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fake_http_host.h"
#include "stream_fixture.h"

namespace pelsar::stream::testing {

struct JoinedHost {
    std::mutex mutex;
    std::unique_ptr<fakehost::FakeHost> streaming;
    std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint32_t>> launch_keys;
    std::unique_ptr<fakehost::FakeHttpHost> http;
    // Runs at each launch under `mutex`, while the client's request is still open.
    std::function<void()> on_launch;

    void start(const std::string& address, std::shared_ptr<PhaseLog> phases) {
        fakehost::HttpHostConfig config;
        config.bind_address = address;
        config.on_launch = [this, address](const std::array<std::uint8_t, 16>& key,
                                           std::uint32_t key_id) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            if (on_launch) on_launch();
            launch_keys.emplace_back(key, key_id);
            streaming.reset();
            fakehost::FakeHostConfig side;
            side.bind_address = address;
            side.input_key = key;
            side.input_key_id = key_id;
            side.video.enabled = true;
            side.video.frames = 0;
            auto started = fakehost::FakeHost::start(side);
            if (!started) return std::nullopt;
            streaming = std::move(*started);
            return streaming->session_url();
        };
        http = *fakehost::FakeHttpHost::start(config);
        http->set_pin_hook([log = std::move(phases)]() -> std::optional<std::string> {
            for (const auto& e : log->events()) {
                const auto at = e.find(R"("pin":")");
                if (at != std::string::npos) return e.substr(at + 7, 4);
            }
            return std::nullopt;
        });
    }
};

}  // namespace pelsar::stream::testing
