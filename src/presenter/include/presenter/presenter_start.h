// What the presenter gets when the stream manager is built.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pelsar::stream {

class ConnectionSlot;
class HostCursor;
class InputSettings;
class MetricsCollector;
class RumbleQueue;

struct PresenterStart {
    std::shared_ptr<ConnectionSlot> connection_slot;
    std::function<void(const std::string&)> emit_hotkey;  // fires stream:hotkey
    std::function<void(bool)> emit_capture;               // fires stream:capture
    std::shared_ptr<MetricsCollector> metrics;
    // What each surface's input capture reads; none takes the application's.
    std::shared_ptr<InputSettings> input_settings;
    // The host's rumble the surfaces play; none takes the application's.
    std::shared_ptr<RumbleQueue> rumble;
    // The host cursor every surface's capture reads and moves; none gives each its own.
    std::shared_ptr<HostCursor> host_cursor;
};

}  // namespace pelsar::stream
