// A video sink of the tests that decodes with FFmpeg and feeds the metrics collector as the
// program's decoder does: a set-up begins the metrics, each unit is submitted, each picture that
// comes out is decoded, the stop marks the end.
#pragma once

#include <memory>
#include <vector>

#include "media/metrics.h"
#include "tessaline-common/video_decoding.h"

namespace pelsar::stream::testing {

class DecodingSink final : public tessaline::VideoDecoder {
  public:
    explicit DecodingSink(std::shared_ptr<MetricsCollector> metrics)
        : metrics_(std::move(metrics)) {}

    std::int32_t setup(const tessaline::VideoSetup& setup) override {
        decoder_ = std::make_unique<PictureDecoder>(setup.format != tessaline::VideoFormat::H264);
        PipelineInfo pipeline;
        pipeline.codec = "h264";
        pipeline.decoder = "h264";
        pipeline.sink = "test";
        pipeline.width = static_cast<std::uint32_t>(setup.width);
        pipeline.height = static_cast<std::uint32_t>(setup.height);
        metrics_->metrics_begin(pipeline);
        return 0;
    }
    void start() override {}
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < unit.buffers.size(); ++i)
            bytes.insert(bytes.end(), unit.buffers[i].data.begin(), unit.buffers[i].data.end());
        SubmittedFrame frame;
        frame.id = static_cast<std::uint64_t>(unit.frame_number);
        frame.frame_number = static_cast<std::uint32_t>(unit.frame_number);
        frame.receive = unit.receive_to_enqueue;
        frame.queue = unit.enqueue_to_submit;
        if (unit.host_processing_latency) frame.host = *unit.host_processing_latency;
        metrics_->metrics_frame_submitted(frame);
        for (const auto& [number, checksum] : decoder_->decode(bytes, unit.frame_number))
            metrics_->metrics_frame_decoded(static_cast<std::uint64_t>(number));
        return 0;
    }
    void stop() override { metrics_->metrics_mark_end(); }
    std::uint32_t supported_formats() override { return 0x1; }
    std::optional<tessaline::DecoderCapabilities> capabilities() override { return {}; }

  private:
    std::shared_ptr<MetricsCollector> metrics_;
    std::unique_ptr<PictureDecoder> decoder_;
};

}  // namespace pelsar::stream::testing
