// The stall watch (thread pelsar-stall-watch): every 500 ms, a stream whose connection is
// reported poor and whose last frame was decoded 5 s or longer ago is ended with -1001. Without
// a clock of the test's own, the end of the stream wakes it at once.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/manager.h"

namespace pelsar::stream {

// Returns when the stream ended or after a stall was handed to `on_stall`.
void stall_watch_loop(const StreamManager& manager, const TerminateCallback& on_stall,
                      const StreamTicket& stream, const StreamClock& clock);

}  // namespace pelsar::stream
