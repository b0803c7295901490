// The video RTP queue with the depacketizer behind it, fed a stream of datagrams: each is a
// length byte and that many bytes (RTP fields already in host order). Header byte: host
// version, format, invalidation usable.
#include <cstddef>
#include <cstdint>

#include "video/depacketizer.h"
#include "video/video_queue.h"
#include "video_fuzz_hooks.h"

using namespace tessaline::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr int kPacketSize = 256;
    FuzzVideoHooks hooks;
    hooks.rfi = (data[0] & 0x80) != 0;
    Depacketizer depacketizer(hooks);
    VideoQueue queue(hooks, depacketizer);
    DepacketizerConfig dc;
    dc.host = fuzz_host(data[0]);
    dc.video_format = (data[0] & 0x18) == 0      ? kVideoFormatH264
                      : (data[0] & 0x18) == 0x08 ? kVideoFormatH265
                                                 : kVideoFormatAv1Main8;
    dc.capabilities = kCapabilityDirectSubmit;
    depacketizer.init(dc);
    queue.init({dc.host, kPacketSize});
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        const std::size_t take = std::min<std::size_t>(length, datagram_capacity(kPacketSize));
        std::uint8_t* packet = fuzz_packet(data + at, take, kPacketSize);
        if (queue.add(packet, static_cast<int>(take), entry_of(packet, kPacketSize), 0) ==
            VideoQueue::AddResult::Rejected)
            std::free(packet);
        at += length;
    }
    queue.clear();
    depacketizer.destroy();
    return 0;
}
