// The stream manager's services of this area: the transfer side channel's reset and thread body,
// and the channel's hooks into the input capture and the presenter.
#include <memory>

#include "app/stream_services.h"
#include "base/log.h"
#include "input/input_capture.h"
#include "presenter/presenter.h"
#include "transfer/transfer.h"

namespace pelsar::app {

void ProgramStreamServices::transfer_reset() const {
    transfer_->reset();
}

stream::StreamWorker ProgramStreamServices::transfer_channel(
    const std::string& host, const stream::StreamTicket& stream) const {
    return [transfer = transfer_, host, stream] { transfer->run_channel(host, stream); };
}

void wire_transfer_side(const shell::App& app, stream::PresenterService& presenter,
                        const std::shared_ptr<stream::TransferChannel>& transfer) {
    if (auto input = app.state<stream::InputSettings>()) {
        input->set_transfer_controls(
            {[transfer] { return std::uint32_t(transfer->send_pending()); },
             [transfer] { return transfer->is_sending(); },
             [transfer] { transfer->start_download(); }, [transfer] { transfer->cancel(); }});
    }
    // The clipboard is opened at the first step, once SDL's video runs on the main thread.
    presenter.set_step_events_handler(
        [transfer, clipboard = std::shared_ptr<stream::LocalClipboard>(), tried = false](
            const std::vector<SDL_Event>& events, bool in_stream) mutable {
            if (!tried) {
                tried = true;
                auto opened = stream::open_sdl_clipboard();
                if (opened) {
                    clipboard = std::move(*opened);
                } else {
                    log::info("stream.transfer", "pano açılamadı: {}", opened.error());
                }
            }
            if (clipboard) transfer->accept_dropped_files(*clipboard, events, in_stream);
        });
}

}  // namespace pelsar::app
