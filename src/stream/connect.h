// The last steps of a session opening: the connection's callbacks, the pass through the
// connection lock, the engine start and the store into the connection slot.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "stream/manager.h"

namespace pelsar::stream {

struct ConnectTimes {
    Instant launched;  // the callbacks were built
    Instant waited;    // the connection lock was passed
};

// "bağlantı kurulamadı: {}" when the engine refuses; on success the connection is in the slot
// (a connection the slot held before is dropped).
tl::expected<void, StreamError> connect_into_slot(
    StreamManager& manager, const TerminateCallback& terminate, tessaline::ServerInformation server,
    tessaline::StreamConfiguration config, std::unique_ptr<tessaline::VideoDecoder> decoder,
    std::unique_ptr<tessaline::AudioRenderer> renderer, ConnectTimes* times = nullptr);

}  // namespace pelsar::stream
