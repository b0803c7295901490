// The shell's own commands: exit, configuration, the monitor list, UI log lines, reports.
#include <string>

#include "account/install_id.h"
#include "account/log_bundle.h"
#include "account/report_queue.h"
#include "account/ui_log.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/logging.h"
#include "app/monitors.h"
#include "app/shutdown.h"

namespace pelsar::app {
namespace {

Reply app_exit(const IpcCall& call, DispatchRuntime& runtime) {
    auto shutdown = managed_state<Shutdown>(runtime, call.command, "shutdown");
    // Fails with an error reply, and without quitting, when the shutdown state cannot be obtained.
    if (!shutdown) return fail_with(shutdown);
    (*shutdown)->quit_on_ui_request();
    return null_answer();
}

Reply app_config(const IpcCall&, DispatchRuntime&) {
    return json::Ordered{{"apiBaseUrl", std::string(builtin_api_base())}};
}

// Both addresses are read and checked before the stored record is looked up, so a malformed
// argument changes nothing. The first problem ends the command: if both fields are missing, the
// reply names apiBaseUrl alone. The record's own apply can still refuse well-formed values.
Reply apply_bootstrap(const IpcCall& call, DispatchRuntime& runtime) {
    const std::string_view name = call.command;
    auto record = call.args.record(name, "bootstrap");
    if (!record) return fail_with(record);
    const json::Value& b = **record;
    // Reads one required string and words its own error for each way that can fail. An empty
    // object gives "missing field `apiBaseUrl`", while a number or an explicit null under that key
    // gives the invalid type message. The object test comes first, because looking up a key makes
    // sense on an object alone.
    auto member = [&](const char* key) -> tl::expected<std::string, std::string> {
        if (!b.is_object())
            return tl::unexpected(
                IpcArgs::invalid(name, "bootstrap", "invalid type: expected struct Bootstrap"));
        auto it = b.find(key);
        if (it == b.end())
            return tl::unexpected(
                IpcArgs::invalid(name, "bootstrap", std::string("missing field `") + key + "`"));
        if (!it->is_string())
            return tl::unexpected(
                IpcArgs::invalid(name, "bootstrap",
                                 std::string("invalid type for `") + key + "`, expected a string"));
        return it->get<std::string>();
    };
    auto api = member("apiBaseUrl");
    if (!api) return fail_with(api);
    auto downloads = member("downloadBaseUrl");
    if (!downloads) return fail_with(downloads);
    auto accepted = managed_state<BootstrapRecord>(runtime, name, "bootstrap_record");
    if (!accepted) return fail_with(accepted);
    auto applied = (*accepted)->apply({*api, *downloads});
    if (!applied) return tl::unexpected(applied.error());
    return null_answer();
}

// GDK may only be touched on the main thread, so the list is read there rather than in a task;
// it costs a few property reads.
Reply monitors(const IpcCall& call, DispatchRuntime& runtime) {
    // The display is taken from the window that sent the call, so the answer depends on the
    // caller's label.
    auto list = display_monitors(runtime.display_of(call.window_label));
    if (!list) return tl::unexpected(list.error());
    return std::move(*list);
}

Reply log_bundle(const IpcCall&, DispatchRuntime&) {
    return account::to_json(account::build_log_bundle(log_source()));
}

// Both arguments are required, but the level is not restricted here: a name other than "error" or
// "warn" is logged as information by write_client_log_line. Text that is too long or invalid is
// repaired there too, not refused.
Reply log_client_line(const IpcCall& call, DispatchRuntime&) {
    auto level = call.args.text(call.command, "level");
    if (!level) return fail_with(level);
    auto message = call.args.text(call.command, "message");
    if (!message) return fail_with(message);
    account::write_client_log_line(*level, *message);
    return null_answer();
}

Reply pending_reports(const IpcCall&, DispatchRuntime&) {
    return account::to_json(account::pending_client_reports());
}

// The second half of an exchange that pending_reports begins: the UI sends back the ids it is done
// with. The reply is null whatever the acknowledgement did, since its outcome is not examined
// here.
Reply ack_reports(const IpcCall& call, DispatchRuntime&) {
    auto ids = call.args.texts(call.command, "ids");
    if (!ids) return fail_with(ids);
    account::acknowledge_reports(*ids);
    return null_answer();
}

Reply install_id(const IpcCall&, DispatchRuntime&) {
    return json::Ordered(account::load_install_id());
}

// Every row runs on the main thread. The monitor list requires that because of GDK, so its row
// must keep this setting; the other handlers should stay short, as a slow one holds up the
// interface.
constexpr CommandRow kRows[] = {
    {"app_exit", Runs::Main, app_exit},
    {"app_config", Runs::Main, app_config},
    {"bootstrap_apply", Runs::Main, apply_bootstrap},
    {"display_monitors", Runs::Main, monitors},
    {"log_bundle", Runs::Main, log_bundle},
    {"log_client_line", Runs::Main, log_client_line},
    {"pending_client_reports", Runs::Main, pending_reports},
    {"ack_client_reports", Runs::Main, ack_reports},
    {"client_install_id", Runs::Main, install_id},
};

}  // namespace

// Hands out a view of the static table above, so callers need not copy it.
std::span<const CommandRow> app_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
