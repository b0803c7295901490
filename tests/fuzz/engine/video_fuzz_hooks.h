// Hooks for the video fuzz targets: feedback goes nowhere, decoding always succeeds except
// when the unit's first byte asks for a key frame.
#pragma once

#include <cstdlib>
#include <cstring>

#include "video/video_packet.h"

struct FuzzVideoHooks final : tessaline::core::VideoHooks {
    bool rfi = false;
    void request_idr_frame() override {}
    void request_rfi_range(std::uint32_t, std::uint32_t) override {}
    void report_frame_received(std::uint32_t, bool) override {}
    void queue_frame_fec_status(const std::uint8_t*) override {}
    void track_connection_quality(std::uint32_t) override {}
    bool rfi_usable() override { return rfi; }
    bool hdr_mode_enabled() override { return false; }
    void mark_key_frame_assembled() override {}
    int submit_decode_unit(tessaline::core::DecodeUnit* unit) override {
        // Touch every byte, as a decoder would.
        unsigned sum = 0;
        for (auto* e = unit->buffer_list; e != nullptr; e = e->next) {
            for (int i = 0; i < e->length; ++i) sum += static_cast<unsigned char>(e->data[i]);
        }
        return (sum & 0xFF) == 0x7F ? -1 : 0;
    }
};

// A packet buffer as the receive thread makes one, filled from fuzz bytes.
inline std::uint8_t* fuzz_packet(const std::uint8_t* data, std::size_t length, int packet_size) {
    std::uint8_t* packet = tessaline::core::allocate_packet(packet_size);
    std::memset(packet, 0, tessaline::core::datagram_capacity(packet_size));
    std::memcpy(packet, data, length);
    return packet;
}

inline tessaline::core::HostVersion fuzz_host(std::uint8_t choice) {
    static const tessaline::core::HostVersion kHosts[] = {
        {7, 1, 431, -1}, {7, 1, 415, 0}, {7, 1, 450, -1}, {7, 1, 330, 0},
        {5, 0, 0, 0},    {4, 0, 0, 0},   {7, 2, 0, -1},   {3, 0, 0, 0}};
    return kHosts[choice % 8];
}
