// The stream manager's set-up in the program, and the neighbours' parts of its services: each
// area's members are defined in a file of their own (stream_services_<area>.cpp).
#pragma once

#include <tl/expected.hpp>

#include "input/input_capture.h"
#include "media/audio.h"
#include "presenter/presenter.h"
#include "shell/shell.h"
#include "stream/phase.h"
#include "stream/services.h"
#include "transfer/transfer.h"

namespace pelsar::app {

class ProgramStreamServices final : public stream::StreamServices {
  public:
    ProgramStreamServices(shell::App app, std::shared_ptr<stream::PresenterService> presenter,
                          std::shared_ptr<stream::HostCursor> host_cursor,
                          std::shared_ptr<stream::TransferChannel> transfer,
                          std::shared_ptr<const stream::AudioVolumeSetting> volume)
        : app_(std::move(app)),
          presenter_(std::move(presenter)),
          host_cursor_(std::move(host_cursor)),
          transfer_(std::move(transfer)),
          volume_(std::move(volume)) {}

    // media
    stream::VideoDecoderResult new_video_decoder(std::shared_ptr<stream::MetricsCollector> metrics,
                                                 stream::VideoBackendChoice choice,
                                                 std::uint32_t pixel_count) const override;
    stream::AudioRendererResult new_audio_decoder() const override;
    bool hevc_decoder_available() const override;
    void clear_latest_frame() const override;
    // presenter
    void start_presenter(stream::PresenterStart start) const override;
    bool fullscreen_wanted() const override;
    void release_fullscreen_hold() const override;
    // input, host cursor
    void queue_rumble(const stream::RumbleRequest& request) const override;
    void set_host_cursor_visible(bool visible) const override;
    void forget_host_pointer_position() const override;
    stream::StreamWorker host_cursor_channel(const std::string& host,
                                             const stream::StreamTicket& stream) const override;
    // transfer
    void transfer_reset() const override;
    stream::StreamWorker transfer_channel(const std::string& host,
                                          const stream::StreamTicket& stream) const override;
    // link
    bool target_failed_since(const std::string& host,
                             std::chrono::steady_clock::time_point since) const override;

  private:
    shell::App app_;
    std::shared_ptr<stream::PresenterService> presenter_;
    // Also handed to the presenter's surfaces at its start.
    std::shared_ptr<stream::HostCursor> host_cursor_;
    // Each channel thread holds a share, so the channel outlives it.
    std::shared_ptr<stream::TransferChannel> transfer_;
    // The one stream_set_audio sets; every audio output reads it.
    std::shared_ptr<const stream::AudioVolumeSetting> volume_;
};

// Hands the input settings the transfer hotkeys and the presenter its dropped-file handler, both
// on `transfer`.
void wire_transfer_side(const shell::App& app, stream::PresenterService& presenter,
                        const std::shared_ptr<stream::TransferChannel>& transfer);

// The stream manager's emitters of stream:phase (to the main window), stream:capture and
// stream:hotkey; an emission that fails is logged as a warning.
struct StreamEmitters {
    stream::PhaseEmitter phase;
    std::function<void(bool)> capture;
    std::function<void(const std::string&)> hotkey;
};
StreamEmitters stream_emitters(const shell::App& app);

// Builds the one StreamManager over the set-up's presenter and transfer channel and registers it
// as managed state, with the audio volume its outputs read; the error fails the set-up.
tl::expected<void, std::string> setup_stream_manager(
    const shell::App& app, std::shared_ptr<stream::PresenterService> presenter,
    std::shared_ptr<stream::TransferChannel> transfer);

// At shutdown: ends the current stream and the transfer side channel as a stream stop does, so a
// download cut short leaves no staging file behind, and joins the stream manager's threads and
// the upload thread. Harmless twice.
void end_stream_side(const shell::App& app);

}  // namespace pelsar::app
