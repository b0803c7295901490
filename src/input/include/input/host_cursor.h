// The host cursor channel: the machine's agent tells, one text line at a time on TCP 47987,
// whether the host cursor is hidden (the embedded surface then sends relative moves) and
// whether the machine has an audio output. One thread per stream, `pelsar-host-cursor`, that
// ends by itself once its stream is no longer current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "connection/current_stream.h"
#include "input/host_cursor_lines.h"

namespace pelsar::stream {

inline constexpr std::uint16_t kHostCursorPort = 47987;

// Acts on one line of the agent ("hidden", "visible", "audio ok", "audio none"; surrounding
// whitespace trimmed, anything else ignored); the audio output is recorded for `stream`.
void handle_host_cursor_line(std::string_view line, const StreamTicket& stream);

// The thread's body, while `stream` is current.
void host_cursor_loop(const std::string& host, const StreamTicket& stream,
                      std::uint16_t port = kHostCursorPort);

// Starts the thread; its owner retires it when it ends or at process exit.
tl::expected<void, std::string> start_host_cursor_thread(const std::string& host,
                                                         const StreamTicket& stream,
                                                         std::uint16_t port = kHostCursorPort);

}  // namespace pelsar::stream
