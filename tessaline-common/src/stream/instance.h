// The process-wide engine instance: one lock over the connection-active flag and the generation
// of the connection that set it.
#pragma once

#include <cstdint>
#include <mutex>

namespace tessaline {

class StreamInstance {
  public:
    std::mutex mutex;
    bool active = false;           // guarded by mutex
    std::uint64_t generation = 0;  // guarded by mutex; advanced by each start
};

}  // namespace tessaline
