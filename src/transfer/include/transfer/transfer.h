// The transfer side channel to the machine's agent (TCP 47988): clipboard text both ways, the
// files the machine offers for download into Downloads, and the files the user drops on the
// stream window for upload. One channel thread per stream connects, checks the greeting and
// reconnects; the stream manager owns it. The channel's state is one TransferChannel, made by the
// program's set-up and retired at shutdown.
//
// Who calls what:
//   stream start/stop   reset, run_channel on a thread of the stream's with its ticket
//                       (connection/current_stream.h)
//   shutdown            reset, then join_upload_thread
//   presenter step      accept_dropped_files (main thread, every step)
//   hotkeys             start_download (Alt+D), cancel (Alt+X), is_sending, send_pending
//   commands            progress_json, start_download, cancel, set_clipboard_sharing,
//                       connected
#pragma once

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"
#include "connection/current_stream.h"

namespace pelsar::stream {

inline constexpr std::uint16_t kTransferPort = 47988;

// The local clipboard as the presenter's step sees it. Main thread only.
class LocalClipboard {
  public:
    virtual ~LocalClipboard() = default;
    // A number that changes whenever the clipboard changes hands; 0 is never returned. Reading it
    // does not read the clipboard.
    virtual std::uint32_t sequence() = 0;
    // The clipboard's text, or none when it holds no text.
    virtual std::optional<std::string> text() = 0;
    virtual tl::expected<void, std::string> set_text(const std::string& text) = 0;
};

// The clipboard through SDL2, with changes noticed from the X server's selection-owner events.
// Needs SDL's video subsystem running on the X11 driver; none when the X display cannot be
// opened.
tl::expected<std::unique_ptr<LocalClipboard>, std::string> open_sdl_clipboard();

class TransferCore;

// The channel's state and its calls; each may be called from any thread unless it says
// otherwise. Before it is dropped, the stream's channel thread must have ended (reset it, end
// the stream, join the stream's threads); dropping it joins the upload thread.
class TransferChannel {
  public:
    TransferChannel();
    ~TransferChannel();
    TransferChannel(const TransferChannel&) = delete;
    TransferChannel& operator=(const TransferChannel&) = delete;

    // --- Channel lifecycle
    // -------------------------------------------------------------------------

    // Ends the running session at once (its socket is shut down) and every attempt that has not
    // yet installed its session (a greeting read is woken), fails a running download with
    // "unavailable", asks a running upload to stop, forgets the offer and the clipboard state. The
    // progress record, the offer counter and the sharing switch stay.
    void reset();

    // The body of the channel thread "pelsar-transfer" for `host` (port 47988): records the host
    // for the downloads' mark of origin, then connects, greets and reconnects while `stream` is
    // current. It returns within 100 ms of the stream's end once a reset has ended its session.
    void run_channel(std::string host, const StreamTicket& stream);

    // Waits for the upload thread, which ends once its files are sent or a reset asked it to stop.
    // Used at shutdown and by tests.
    void join_upload_thread();

    // True while a greeted session runs.
    bool connected();

    // --- Transfers and progress
    // --------------------------------------------------------------------

    // Accepts the machine's whole current offer (Alt+D, stream_transfer_download). Does nothing
    // while a transfer runs or when nothing is offered.
    void start_download();

    // The user's cancel (Alt+X, stream_transfer_cancel): stops a running upload at its next step
    // and fails a running download with "cancelled".
    void cancel();

    // True while an upload or download runs.
    bool is_sending();

    // Files in the machine's current offer.
    std::size_t send_pending();

    // The record stream_transfer_progress answers:
    // {state, files, done, percent, folders, error, direction, offered, offer, serial}.
    json::Ordered progress_json();

    // --- Clipboard and dropped files
    // ---------------------------------------------------------------

    // The presenter's call, once per step with that step's events (only SDL_DROPFILE and
    // SDL_DROPCOMPLETE are looked at; the presenter still owns and frees the dropped file names).
    // `in_stream` is the input capture's in-stream flag (false without a surface).
    void accept_dropped_files(LocalClipboard& clipboard, std::span<const SDL_Event> events,
                              bool in_stream);

    // The clipboard-sharing switch (on at start).
    void set_clipboard_sharing(bool enabled);
    bool clipboard_sharing();

  private:
    std::unique_ptr<TransferCore> core_;
};

}  // namespace pelsar::stream
