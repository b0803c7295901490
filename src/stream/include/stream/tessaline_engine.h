// The program's engine: the adapter over the engine binding's one process-wide instance.
#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "connection/engine.h"

namespace pelsar::stream {

// Fails as the binding's instance does ("stream çekirdeği alınamadı: {}" is the caller's).
tl::expected<std::shared_ptr<Engine>, StreamConnectionError> tessaline_engine();

}  // namespace pelsar::stream
