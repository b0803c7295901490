// The video stream: the host's RTP video on one UDP socket, its receive, decode and ping
// threads, and the two watchdogs (no video at all, no key frame assembled) that end the
// connection. Stages 6 and 9 of the lifecycle.
#pragma once

#include <cstdint>

namespace tessaline::core {

int init_video_stream();  // always 0
int start_video_stream();
void stop_video_stream();
void destroy_video_stream();

void mark_key_frame_assembled();

// Datagrams dropped because they came from someone other than the host (for tests).
std::uint64_t video_foreign_datagrams();

}  // namespace tessaline::core
