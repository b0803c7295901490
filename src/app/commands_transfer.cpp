// File transfer and clipboard sharing with the machine.
#include "app/commands.h"
#include "transfer/transfer.h"

namespace pelsar::app {
namespace {

using Transfer = std::shared_ptr<stream::TransferChannel>;

// Each command looks the channel up again, so one that is not registered makes that call fail
// rather than be silently ignored.
tl::expected<Transfer, std::string> transfer_of(const IpcCall& call, DispatchRuntime& runtime) {
    return managed_state<stream::TransferChannel>(runtime, call.command, "transfer");
}

// Returns the channel's progress as JSON on request; callers ask again for newer figures.
Reply progress(const IpcCall& call, DispatchRuntime& runtime) {
    auto transfer = transfer_of(call, runtime);
    if (!transfer) return fail_with(transfer);
    return (*transfer)->progress_json();
}

// The answer is null whatever becomes of the download, because start_download returns nothing that
// is checked here. A caller must not take the reply for a finished transfer.
Reply download(const IpcCall& call, DispatchRuntime& runtime) {
    auto transfer = transfer_of(call, runtime);
    if (!transfer) return fail_with(transfer);
    (*transfer)->start_download();
    return null_answer();
}

// Takes no transfer id: the request goes to the channel as a whole.
Reply cancel(const IpcCall& call, DispatchRuntime& runtime) {
    auto transfer = transfer_of(call, runtime);
    if (!transfer) return fail_with(transfer);
    (*transfer)->cancel();
    return null_answer();
}

// The flag is read first, so a missing or mistyped value leaves the current sharing choice in
// place.
Reply set_sharing(const IpcCall& call, DispatchRuntime& runtime) {
    auto enabled = call.args.boolean(call.command, "enabled");
    if (!enabled) return fail_with(enabled);
    auto transfer = transfer_of(call, runtime);
    if (!transfer) return fail_with(transfer);
    (*transfer)->set_clipboard_sharing(*enabled);
    return null_answer();
}

// Two cases look alike but differ: an existing channel without a connection answers "unavailable",
// while a channel that cannot be found is an error.
Reply clipboard_status(const IpcCall& call, DispatchRuntime& runtime) {
    auto transfer = transfer_of(call, runtime);
    if (!transfer) return fail_with(transfer);
    return json::Ordered((*transfer)->connected() ? "connected" : "unavailable");
}

// Each name must also stand in kCommands in dispatch.cpp, or the call is refused before this table
// is searched.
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
