// The read-outs and the user's cancel that the commands and hotkeys call.
#include "transfer/transfer.h"

#include "transfer_internal.h"

namespace pelsar::stream {

TransferChannel::TransferChannel() : core_(std::make_unique<TransferCore>()) {}

// Defaulted here and not in the header, where TransferCore is only declared: unique_ptr needs the
// complete type to delete it.
TransferChannel::~TransferChannel() = default;

void TransferChannel::reset() {
    core_->reset();
}

void TransferChannel::run_channel(std::string host, const StreamTicket& stream) {
    core_->run_channel(std::move(host), stream);
}

void TransferChannel::join_upload_thread() {
    core_->join_upload_thread();
}

bool TransferChannel::connected() {
    return core_->connected();
}

void TransferChannel::start_download() {
    core_->start_download();
}

void TransferChannel::cancel() {
    core_->cancel();
}

bool TransferChannel::is_sending() {
    return core_->is_sending();
}

std::size_t TransferChannel::send_pending() {
    return core_->send_pending();
}

json::Ordered TransferChannel::progress_json() {
    return core_->progress_json();
}

void TransferChannel::accept_dropped_files(LocalClipboard& clipboard,
                                           std::span<const SDL_Event> events, bool in_stream) {
    core_->accept_dropped_files(clipboard, events, in_stream);
}

void TransferChannel::set_clipboard_sharing(bool enabled) {
    core_->set_clipboard_sharing(enabled);
}

bool TransferChannel::clipboard_sharing() {
    return core_->clipboard_sharing();
}

// Joins before the members are destroyed, since the upload thread may still be using them. This
// does not ask the upload to stop; without an earlier reset or cancel it waits until the files are
// sent.
TransferCore::~TransferCore() {
    join_upload_thread();
}

// Asks both directions without checking which one runs. The reason text sets a user's cancel apart
// from a reset, which fails the download with "unavailable".
void TransferCore::cancel() {
    request_upload_cancel();
    cancel_download("cancelled");
}

bool TransferCore::is_sending() {
    return progress.snapshot().state == "sending";
}

json::Ordered TransferCore::progress_json() {
    // One snapshot supplies all the transfer fields, so they belong together. The offer figures
    // are read afterwards and may already be newer.
    const TransferProgress p = progress.snapshot();
    json::Ordered out;
    out["state"] = p.state;
    out["files"] = p.files;
    out["done"] = p.done;
    out["percent"] = p.percent;
    out["folders"] = p.folders;
    // The key is present even without an error, with null as its value.
    out["error"] = p.error ? json::Ordered(*p.error) : json::Ordered(nullptr);
    out["direction"] = p.direction;
    const OfferFigures offer = offer_figures();
    out["offered"] = offer.offered;
    out["offer"] = offer.offers;
    out["serial"] = p.serial;
    return out;
}

}  // namespace pelsar::stream
