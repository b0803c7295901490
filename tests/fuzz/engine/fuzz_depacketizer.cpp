// The depacketizer alone, fed packets in the order the RTP queue would hand them over: each is
// a length byte and that many bytes. Units go through the bounded queue, which nobody drains,
// so its overflow path runs as well. Header byte: host version, format, invalidation usable.
#include <cstddef>
#include <cstdint>

#include "video/depacketizer.h"
#include "video_fuzz_hooks.h"

using namespace tessaline::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr int kPacketSize = 512;
    FuzzVideoHooks hooks;
    hooks.rfi = (data[0] & 0x80) != 0;
    Depacketizer depacketizer(hooks);
    DepacketizerConfig dc;
    dc.host = fuzz_host(data[0]);
    dc.video_format = (data[0] & 0x18) == 0      ? kVideoFormatH264
                      : (data[0] & 0x18) == 0x08 ? kVideoFormatH265
                                                 : kVideoFormatAv1Main8;
    depacketizer.init(dc);
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        const std::size_t take = std::min<std::size_t>(length, datagram_capacity(kPacketSize));
        if (take < 28) {
            // A short record stands for the decoder's answer to the oldest queued unit.
            DecodeUnit* unit = nullptr;
            if (depacketizer.queued_units() > 0 && depacketizer.next_unit(&unit)) {
                depacketizer.complete_unit(unit, take == 0 ? -1 : 0);
            }
        } else {
            std::uint8_t* packet = fuzz_packet(data + at, take, kPacketSize);
            PacketEntry* entry = entry_of(packet, kPacketSize);
            entry->packet = packet;
            entry->length = static_cast<int>(take);
            entry->receive_time_us = 1000;
            entry->presentation_time_us = 0;
            entry->rtp_timestamp = 0;
            depacketizer.depacketize_frame(entry, 0);
        }
        at += length;
    }
    depacketizer.destroy();
    return 0;
}
