// The tray's commands: menu contents, active flag, quit acknowledgement.
#include "app/commands.h"
#include "app/tray.h"
#include "base/app_state.h"

namespace pelsar::app {
namespace {

// Both arguments are fully parsed before the active flag is tested, so malformed data is an error
// even while the tray is inactive.
Reply tray_sync(const IpcCall& call, DispatchRuntime& runtime) {
    auto state = managed_state<TrayState>(runtime, call.command, "state");
    if (!state) return fail_with(state);
    auto leases_arg = call.args.record(call.command, "leases");
    if (!leases_arg) return fail_with(leases_arg);
    auto leases = parse_tray_leases(call.command, **leases_arg);
    if (!leases) return fail_with(leases);
    auto labels_arg = call.args.record(call.command, "labels");
    if (!labels_arg) return fail_with(labels_arg);
    auto labels = parse_tray_labels(call.command, **labels_arg);
    if (!labels) return fail_with(labels);
    // An inactive tray is no failure: the parsed contents are dropped and the caller gets the
    // usual null.
    if (!(*state)->active()) return null_answer();
    // The update is posted, not applied here, so a null answer means it was queued. The closure
    // shares ownership of the state and owns the leases and labels; it is mutable because it moves
    // both out when it runs.
    auto posted = runtime.post_to_main_thread(
        [state = *state, leases = std::move(*leases), labels = std::move(*labels)]() mutable {
            apply_tray_update(state, std::move(leases), std::move(labels));
        });
    if (!posted) return fail_with(posted);
    return null_answer();
}

// Lets the caller find out beforehand whether tray_sync would have any effect.
Reply tray_active(const IpcCall& call, DispatchRuntime& runtime) {
    auto state = managed_state<TrayState>(runtime, call.command, "state");
    if (!state) return fail_with(state);
    return json::Ordered((*state)->active());
}

// Passes the acknowledgement to the quit watch held in the tray state, so it must be the same
// TrayState instance the quit is waiting on.
Reply tray_quit_ack(const IpcCall& call, DispatchRuntime& runtime) {
    auto state = managed_state<TrayState>(runtime, call.command, "state");
    if (!state) return fail_with(state);
    (*state)->quit_watch().acknowledge();
    return null_answer();
}

constexpr CommandRow kRows[] = {
    {"tray_sync", Runs::Main, tray_sync},
    {"tray_active", Runs::Main, tray_active},
    {"tray_quit_ack", Runs::Main, tray_quit_ack},
};

}  // namespace

std::span<const CommandRow> tray_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
