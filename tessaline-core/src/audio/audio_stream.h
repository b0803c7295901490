// The audio stream: the host's Opus packets as RTP over UDP, kept alive by a ping every 500 ms,
// repaired and put in order by the audio FEC queue, decrypted when audio encryption is on, and
// handed one by one to the application's audio table on the decode thread. The socket and the
// ping start during the RTSP handshake (open_audio_socket_and_ping in core/connection.h).
#pragma once

#include <cstdint>

namespace tessaline::core {

int init_audio_stream();
int start_audio_stream();
void stop_audio_stream();
void destroy_audio_stream();

// Datagrams on the audio socket that came from anyone but the host, since the last init.
std::uint32_t audio_foreign_datagrams();

}  // namespace tessaline::core
