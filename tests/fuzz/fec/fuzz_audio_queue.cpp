// Datagrams from the host as the audio receive loop hands them to the queue. The input is a
// series of records: one control byte (low bits: clock step, bit 7: drain the queue), a length
// byte, then that many packet bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessaline/audio_queue/audio_fec_queue.h"

namespace {

std::uint64_t fuzz_now = 0;
std::uint64_t fuzz_clock() {
    return fuzz_now;
}

void drain(tessaline::audio::AudioFecQueue& queue) {
    for (int guard = 0; guard < 64; ++guard) {
        int length = -1;
        tessaline::audio::QueuedPacket packet = queue.next(8, length);
        if (!packet) return;
        if (length != 0 && length < tessaline::audio::kRtpHeaderSize) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    tessaline::audio::AudioQueueConfig config;
    config.host_major = 7;
    config.host_minor = 1;
    config.host_patch = (data[0] & 1) ? 431 : 414;
    config.packet_duration_ms = 5;
    config.micros_now = fuzz_clock;
    fuzz_now = 0;
    tessaline::audio::AudioFecQueue queue(config);
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) break;
        fuzz_now += static_cast<std::uint64_t>(control & 0x7F) * 500;
        const auto result = queue.add(data + at, static_cast<int>(length));
        if (result == tessaline::audio::AddResult::Ready || (control & 0x80)) drain(queue);
        at += length;
    }
    drain(queue);
    return 0;
}
