// The read-outs and the user's cancel that the commands and hotkeys call.
#include "transfer/transfer.h"

#include "transfer_internal.h"
#include "transfer_progress.h"

namespace pelsar::stream {

void user_cancel_transfer() {
    request_upload_cancel();
    cancel_transfer("cancelled");
}

bool transfer_is_sending() {
    return progress_snapshot().state == "sending";
}

json::Ordered transfer_progress_json() {
    const TransferProgress p = progress_snapshot();
    json::Ordered out;
    out["state"] = p.state;
    out["files"] = p.files;
    out["done"] = p.done;
    out["percent"] = p.percent;
    out["folders"] = p.folders;
    out["error"] = p.error ? json::Ordered(*p.error) : json::Ordered(nullptr);
    out["direction"] = p.direction;
    const OfferFigures offer = offer_figures();
    out["offered"] = offer.offered;
    out["offer"] = offer.offers;
    out["serial"] = p.serial;
    return out;
}

}  // namespace pelsar::stream
