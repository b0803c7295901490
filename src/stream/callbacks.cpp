/*
 * Turns what the engine reports about a connection into application state. Stage and start reports
 * go out through the phase reporter, quality changes set a flag in the shared metrics, and rumble
 * and termination are handed to functions given at construction. The object holds nothing beyond
 * these handles, so two instances built from the same parts can serve one connection side by side.
 */
#include "stream/callbacks.h"

#include <fmt/format.h>

#include "base/log.h"
#include "media/metrics.h"

namespace pelsar::stream {
namespace {
constexpr std::string_view kTarget = "stream";
}

StreamCallbacks::StreamCallbacks(PhaseReporter reporter, TerminateCallback terminate,
                                 std::shared_ptr<MetricsCollector> metrics,
                                 std::function<std::string(int)> stage_name,
                                 std::function<void(const RumbleRequest&)> queue_rumble)
    : reporter_(std::move(reporter)),
      terminate_(std::move(terminate)),
      metrics_(std::move(metrics)),
      stage_name_(std::move(stage_name)),
      queue_rumble_(std::move(queue_rumble)) {}

void StreamCallbacks::stage_starting(int stage) {
    reporter_.set(phase::Connecting{stage_name_(stage)});
}

void StreamCallbacks::stage_complete(int) {}

void StreamCallbacks::stage_failed(int stage, std::int32_t error) {
    // The injected function supplies the stage name; an error of -5 ends the text with "(kod -5)".
    reporter_.set(
        phase::Failed{fmt::format("{} aşaması başarısız (kod {})", stage_name_(stage), error)});
}

void StreamCallbacks::connection_started() {
    reporter_.set(phase::Live{});
}

void StreamCallbacks::log_message(const std::string& text) {
    // The text is an argument and not the format string, so braces inside it are printed as they
    // are.
    log::info("tessaline", "{}", text);
}

void StreamCallbacks::connection_status_update(int status) {
    // Zero is the good state; any other status, 1 and -1 alike, marks the connection poor.
    metrics_->set_connection_poor(status != 0);
    if (status != 0) {
        log::warn(kTarget, "bağlantı kalitesi düşük");
    } else {
        log::info(kTarget, "bağlantı kalitesi düzeldi");
    }
}

void StreamCallbacks::set_hdr_mode(bool, std::optional<tessaline::HdrMetadata>) {}

void StreamCallbacks::rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) {
    queue_rumble_({0, controller, low, high});
}

void StreamCallbacks::rumble_triggers(std::uint16_t controller, std::uint16_t left,
                                      std::uint16_t right) {
    // The leading 1 tells trigger rumble from the plain rumble above, which passes 0.
    queue_rumble_({1, controller, left, right});
}

void StreamCallbacks::set_motion_event_state(std::uint16_t, std::uint8_t, std::uint16_t) {}

void StreamCallbacks::set_adaptive_triggers(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                                            const std::array<std::uint8_t, 10>&,
                                            const std::array<std::uint8_t, 10>&) {}

void StreamCallbacks::set_controller_led(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) {}

void StreamCallbacks::connection_terminated(std::int32_t code) {
    // Calling an empty std::function throws, so a missing hook is tested for first.
    if (terminate_) terminate_(code);
}

}  // namespace pelsar::stream
