// The process-wide counters that retire the host cursor and transfer threads of a finished
// stream, and the host-audio presence the host cursor channel learns. Counters only grow.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelsar::stream {

// Advanced by every stream stop and by a start before it starts the thread; the thread runs
// while the counter still holds the value it was given.
std::uint64_t advance_host_cursor_generation();  // returns the new value
std::uint64_t host_cursor_generation();
std::uint64_t advance_transfer_generation();
std::uint64_t transfer_generation();

enum class HostAudioPresence : std::uint8_t { Unknown = 0, Present = 1, Absent = 2 };

// Set by the host cursor channel; every start and stop set it back to Unknown.
void set_host_audio_presence(HostAudioPresence presence);
HostAudioPresence host_audio_presence();
// "unknown", "present" or "absent": the answer of stream_host_audio.
std::string_view host_audio_text(HostAudioPresence presence);

}  // namespace pelsar::stream
