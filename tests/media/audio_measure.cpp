/*
 * Measures raw interleaved float samples by running sox and reading its text report, and cuts
 * recordings down to the part worth measuring. Samples held in memory are written to a temporary
 * file and passed to the overload that takes a file, so there is one command and one parser. The
 * trimming functions remove whole frames, one sample per channel, so that each channel keeps its
 * place for sox's remix.
 */
#include "media/audio_measure.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace pelsar::stream::testing {

// `channel` counts from 0. `ok` is false when sox cannot be started, exits with an error or leaves
// out either figure; a figure it left out reads 0, so check `ok` first.
ChannelStat sox_channel_stat(const std::string& raw_file, int channels, int channel, int rate) {
    // sox numbers channels from 1 and writes stat to standard error.
    const std::string command = "sox -t raw -e floating-point -b 32 -r " + std::to_string(rate) +
                                " -c " + std::to_string(channels) + " '" + raw_file +
                                "' -n remix " + std::to_string(channel + 1) + " stat 2>&1";
    ChannelStat stat;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return stat;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = ::pclose(pipe);
    // Finds the label, then parses what follows the next colon; strtod skips the padding and stops
    // at the end of the number.
    auto value = [&](const std::string& key) -> std::optional<double> {
        const auto at = text.find(key);
        if (at == std::string::npos) return std::nullopt;
        const auto colon = text.find(':', at);
        return std::strtod(text.c_str() + colon + 1, nullptr);
    };
    // The run of blanks belongs to sox's label, and find() needs it exactly.
    auto f = value("Rough   frequency");
    auto p = value("Maximum amplitude");
    stat.ok = status == 0 && f && p;
    stat.frequency = f.value_or(0);
    stat.peak = p.value_or(0);
    return stat;
}

ChannelStat sox_channel_stat(const std::vector<float>& samples, int channels, int channel,
                             int rate) {
    // Calls in one process share this path, so they must run one after another.
    const auto path = std::filesystem::temp_directory_path() /
                      ("pelsar-audio-" + std::to_string(::getpid()) + ".f32");
    {
        // The enclosing block closes and flushes the stream before sox opens the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    auto stat = sox_channel_stat(path.string(), channels, channel, rate);
    std::filesystem::remove(path);
    return stat;
}

double channel_frequency(const std::vector<float>& samples, int channels, int channel, int rate) {
    return sox_channel_stat(samples, channels, channel, rate).frequency;
}

std::vector<float> audible_span(const std::vector<float>& samples, int channels, float threshold) {
    const auto c = static_cast<std::size_t>(channels);
    // Start values that cross: with nothing above the threshold `first` stays behind `last`, and
    // the result is empty.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > threshold) {
            // Rounds down to the start of the frame. With 6 channels, sample 15 lies in the frame
            // 12 to 17, so `first` can become 12 and `last` becomes 18.
            first = std::min(first, i / c * c);
            last = i / c * c + c;
        }
    }
    if (first >= last) return {};
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                              samples.begin() + static_cast<std::ptrdiff_t>(last));
}

std::vector<float> without_silent_frames(const std::vector<float>& span, int channels) {
    const auto c = static_cast<std::size_t>(channels);
    std::vector<float> out;
    out.reserve(span.size());
    // An incomplete frame at the end is left out.
    for (std::size_t f = 0; f + c <= span.size(); f += c) {
        const auto frame = span.begin() + static_cast<std::ptrdiff_t>(f);
        if (std::any_of(frame, frame + static_cast<std::ptrdiff_t>(c),
                        [](float s) { return s != 0.0f; }))
            out.insert(out.end(), frame, frame + static_cast<std::ptrdiff_t>(c));
    }
    return out;
}

std::vector<float> read_raw_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes that do not fill a float are dropped: 10 bytes give 2 floats. A file that cannot be
    // opened gives an empty vector.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace pelsar::stream::testing
