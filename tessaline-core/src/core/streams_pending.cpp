// The audio stream's call point in the RTSP handshake. The audio stream is not part of this
// build yet, so there is no socket to open and no ping to start.
#include "core/connection.h"

namespace tessaline::core {

int open_audio_socket_and_ping() { return 0; }

}  // namespace tessaline::core
