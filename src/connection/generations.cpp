/*
 * Keeps two growing counters and the host-audio presence as process-wide atomics, so threads read
 * and write them without a lock. The three are independent: no function here updates two of them
 * together.
 */
#include "connection/generations.h"

#include <atomic>

namespace pelsar::stream {
namespace {

std::atomic<std::uint64_t> g_host_cursor_generation{0};
std::atomic<std::uint64_t> g_transfer_generation{0};
std::atomic<std::uint8_t> g_host_audio{0};

}  // namespace

std::uint64_t advance_host_cursor_generation() {
    // fetch_add gives the value before the addition, so a counter at 4 becomes 5 and 5 is
    // returned; concurrent callers each get a different number.
    return g_host_cursor_generation.fetch_add(1) + 1;
}
std::uint64_t host_cursor_generation() {
    return g_host_cursor_generation.load();
}
std::uint64_t advance_transfer_generation() {
    return g_transfer_generation.fetch_add(1) + 1;
}
std::uint64_t transfer_generation() {
    return g_transfer_generation.load();
}

void set_host_audio_presence(HostAudioPresence presence) {
    g_host_audio.store(static_cast<std::uint8_t>(presence));
}

HostAudioPresence host_audio_presence() {
    switch (g_host_audio.load()) {
        case 1:
            return HostAudioPresence::Present;
        case 2:
            return HostAudioPresence::Absent;
        // The starting value 0 lands here, so presence reads as Unknown until one is set.
        default:
            return HostAudioPresence::Unknown;
    }
}

std::string_view host_audio_text(HostAudioPresence presence) {
    switch (presence) {
        case HostAudioPresence::Present:
            return "present";
        case HostAudioPresence::Absent:
            return "absent";
        case HostAudioPresence::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace pelsar::stream
