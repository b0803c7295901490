// The stall watch (thread pelsar-stall-watch): every 500 ms, a stream whose connection is
// reported poor and whose last frame was decoded 5 s or longer ago is ended with -1001.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/manager.h"

namespace pelsar::stream {

// Returns when the generation moved on, the manager is gone or a stall was reported.
void stall_watch_loop(const std::weak_ptr<StreamManager>& manager,
                      const TerminateCallback& terminate, std::uint64_t generation,
                      const StreamClock& clock);

}  // namespace pelsar::stream
