// The host cursor channel: the machine's agent tells, one text line at a time on TCP 47987,
// whether the host cursor is hidden (the embedded surface then sends relative moves) and
// whether the machine has an audio output. One thread per stream, `pelsar-host-cursor`, owned
// by the stream manager; its body ends by itself once its stream is no longer current.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/current_stream.h"
#include "input/host_cursor_lines.h"
#include "input/input_capture.h"

namespace pelsar::stream {

inline constexpr std::uint16_t kHostCursorPort = 47987;

// Acts on one line of the agent ("hidden", "visible", "audio ok", "audio none"; surrounding
// whitespace trimmed, anything else ignored): the visibility goes to `cursor`, the audio output
// is recorded for `stream`.
void handle_host_cursor_line(std::string_view line, HostCursor& cursor, const StreamTicket& stream);

// The thread's body: connects, reads and reconnects while `stream` is current, and returns
// within 100 ms of its end. `attempts`, when given, counts the connection attempts that have
// ended (refused, timed out or closed), each before the pause that follows it.
void host_cursor_loop(HostCursor& cursor, const std::string& host, const StreamTicket& stream,
                      std::uint16_t port = kHostCursorPort,
                      std::atomic<unsigned>* attempts = nullptr);

}  // namespace pelsar::stream
