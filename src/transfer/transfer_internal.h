// What the parts of the transfer module share among themselves: the writer slot, the offer, the
// download and upload handlers the session calls, and the clock uploads wait on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_names.h"
#include "transfer_wire.h"

namespace pelsar::stream {

inline constexpr std::string_view kTransferLog = "stream.transfer";

// A sender of frames to the running session: a share of its queue.
using FrameSender = std::shared_ptr<FrameQueue>;

// A share of the running session's queue, or none when no session runs.
std::optional<FrameSender> transfer_writer();
bool send_frame(const FrameSender& sender, FrameKind kind, std::string payload);

// The host text of the current stream, for the mark of origin.
std::string transfer_host();

// --- Offer and downloads (transfer_download.cpp) ---
std::vector<OfferedFile> offer_snapshot();
void clear_offer();
// The files of the current offer and the number of offers so far, read together so that a
// new count never comes with the previous list.
struct OfferFigures {
    std::size_t offered = 0;
    std::uint64_t offers = 0;
};
OfferFigures offer_figures();
bool transfer_download_active();
void cancel_transfer(std::string_view reason);
void handle_file_offer(std::string_view payload);
void handle_file_header(std::string_view payload);
void handle_file_data(std::string_view payload);
void handle_file_end();
// A FileResult: a failure while a download runs fails the download; anything else is an
// upload's result.
void handle_file_result(std::string_view payload);

// --- Uploads and clipboard (transfer_upload.cpp) ---
void request_upload_cancel();
void clear_upload_cancel();
// True while an upload thread runs: the session then waits through receive time-outs between
// frames, since the agent may stay quiet until its result.
bool upload_running();
void store_upload_result(std::uint32_t id, bool ok, std::string error);
void handle_clipboard_text(std::string_view payload);
// Forgets the host clipboard slot and the synchronisation state (waits for a presenter step).
void clear_clipboard_state();

// Hands one received frame to its handler.
void dispatch_frame(const TransferFrame& frame);

// Time as uploads see it; tests put a clock of their own in.
class TransferClock {
  public:
    virtual ~TransferClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};
TransferClock& transfer_clock();

}  // namespace pelsar::stream
