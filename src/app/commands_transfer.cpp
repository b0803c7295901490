// File transfer and clipboard sharing with the machine.
#include "app/commands.h"
#include "transfer/transfer.h"

namespace pelsar::app {
namespace {

Reply progress(const IpcCall&, DispatchRuntime&) {
    return stream::transfer_progress_json();
}

Reply download(const IpcCall&, DispatchRuntime&) {
    stream::start_transfer_download();
    return null_answer();
}

Reply cancel(const IpcCall&, DispatchRuntime&) {
    stream::user_cancel_transfer();
    return null_answer();
}

Reply set_sharing(const IpcCall& call, DispatchRuntime&) {
    auto enabled = call.args.boolean(call.command, "enabled");
    if (!enabled) return fail_with(enabled);
    stream::set_clipboard_sharing(*enabled);
    return null_answer();
}

Reply clipboard_status(const IpcCall&, DispatchRuntime&) {
    return json::Ordered(stream::transfer_connected() ? "connected" : "unavailable");
}

constexpr CommandRow kRows[] = {
    {"stream_transfer_progress", Runs::Main, progress},
    {"stream_transfer_download", Runs::Main, download},
    {"stream_transfer_cancel", Runs::Main, cancel},
    {"stream_set_clipboard_sharing", Runs::Main, set_sharing},
    {"stream_clipboard_status", Runs::Main, clipboard_status},
};

}  // namespace

std::span<const CommandRow> transfer_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
