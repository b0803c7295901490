// Measures recorded float audio with sox: one channel's frequency and peak.
#pragma once

#include <string>
#include <vector>

namespace pelsar::stream::testing {

struct ChannelStat {
    double frequency = 0;  // sox's rough frequency, Hz
    double peak = 0;       // maximum amplitude
    bool ok = false;
};

// Runs `sox -t raw -e floating-point -b 32 -r RATE -c C FILE -n remix N stat` on raw
// interleaved samples.
ChannelStat sox_channel_stat(const std::string& raw_file, int channels, int channel, int rate);
ChannelStat sox_channel_stat(const std::vector<float>& samples, int channels, int channel,
                             int rate);
double channel_frequency(const std::vector<float>& samples, int channels, int channel, int rate);

// The span of a recording between its first and last sample above `threshold` in any channel.
std::vector<float> audible_span(const std::vector<float>& samples, int channels,
                                float threshold = 1e-3f);
// `span` without its silent frames (every channel exactly zero): the device plays silence whenever
// the pacing pauses it to refill or its queue runs dry, however late that comes on a busy machine,
// so what is left is what it was given, in order.
std::vector<float> without_silent_frames(const std::vector<float>& span, int channels);
std::vector<float> read_raw_floats(const std::string& path);

}  // namespace pelsar::stream::testing
