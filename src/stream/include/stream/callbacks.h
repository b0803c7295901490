// The application's object behind both engine roles of a connection: stage and start reports
// become phases, quality reports the poor-connection flag, rumble requests go to the presenter
// and a termination to the stop hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "stream/phase.h"
#include "stream/services.h"
#include "tessaline/stream.h"

namespace pelsar::stream {

class Engine;
class MetricsCollector;

// The stop hook for a termination code. The one a start makes holds only a weak reference to
// the manager.
using TerminateCallback = std::function<void(std::int32_t code)>;

class StreamCallbacks final : public tessaline::ConnectionListener,
                              public tessaline::SessionEventHandler {
  public:
    StreamCallbacks(PhaseReporter reporter, TerminateCallback terminate,
                    std::shared_ptr<MetricsCollector> metrics,
                    std::function<std::string(int)> stage_name,
                    std::function<void(const RumbleRequest&)> queue_rumble);

    // ConnectionListener
    void stage_starting(int stage) override;
    void stage_complete(int stage) override;
    void stage_failed(int stage, std::int32_t error) override;
    void connection_started() override;
    void log_message(const std::string& text) override;
    void connection_status_update(int status) override;

    // SessionEventHandler
    void set_hdr_mode(bool enabled, std::optional<tessaline::HdrMetadata> metadata) override;
    void rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) override;
    void rumble_triggers(std::uint16_t controller, std::uint16_t left,
                         std::uint16_t right) override;
    void set_motion_event_state(std::uint16_t controller, std::uint8_t motion_type,
                                std::uint16_t report_rate) override;
    void set_adaptive_triggers(std::uint16_t controller, std::uint8_t event_flags,
                               std::uint8_t left_type, std::uint8_t right_type,
                               const std::array<std::uint8_t, 10>& left,
                               const std::array<std::uint8_t, 10>& right) override;
    void set_controller_led(std::uint16_t controller, std::uint8_t red, std::uint8_t green,
                            std::uint8_t blue) override;
    void connection_terminated(std::int32_t code) override;

  private:
    PhaseReporter reporter_;
    TerminateCallback terminate_;
    std::shared_ptr<MetricsCollector> metrics_;
    std::function<std::string(int)> stage_name_;
    std::function<void(const RumbleRequest&)> queue_rumble_;
};

}  // namespace pelsar::stream
