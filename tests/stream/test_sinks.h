// Sinks of the tests: a video decoder that counts the frames it is given and an audio renderer
// that takes every packet.
#pragma once

#include <atomic>
#include <memory>

#include "tessaline/stream.h"

namespace pelsar::stream::testing {

struct CountingDecoder final : tessaline::VideoDecoder {
    // Shared so that a test can keep its own handle and still read the count after the decoder has
    // been handed over. The counter is atomic, so reading it needs no lock while another thread
    // submits frames.
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
    CountingDecoder() = default;
    // The pointer must not be null, as submit_decode_unit dereferences it without a check.
    explicit CountingDecoder(std::shared_ptr<std::atomic<int>> f) : frames(std::move(f)) {}
    std::int32_t setup(const tessaline::VideoSetup&) override { return 0; }
    void start() override {}
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit&) override {
        ++*frames;
        return 0;
    }
    void stop() override {}
    std::uint32_t supported_formats() override { return 0x1; }
    // An empty optional, so this decoder states no capabilities.
    std::optional<tessaline::DecoderCapabilities> capabilities() override { return {}; }
};

struct AcceptingRenderer final : tessaline::AudioRenderer {
    std::int32_t init(std::uint8_t, std::uint16_t,
                      const tessaline::OpusMultistreamConfig&) override {
        return 0;
    }
    void start() override {}
    void stop() override {}
    // Packets are dropped without being decoded or counted; a test that needs to see them needs a
    // different renderer.
    void play_sample(std::span<const std::uint8_t>, std::chrono::milliseconds) override {}
    // The channel count and the channel mask, which must agree: mask 3 has two bits set, for two
    // channels.
    std::pair<std::uint32_t, std::uint16_t> audio_configuration() override { return {2, 3}; }
};

}  // namespace pelsar::stream::testing
