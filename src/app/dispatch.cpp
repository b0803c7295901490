#include "app/dispatch.h"

#include <array>

#include <utility>

#include "app/commands.h"

namespace pelsar::app {
namespace {

constexpr std::array<std::string_view, 47> kCommands = {"app_exit",
                                                        "app_config",
                                                        "bootstrap_apply",
                                                        "tray_sync",
                                                        "tray_active",
                                                        "tray_quit_ack",
                                                        "display_monitors",
                                                        "log_bundle",
                                                        "log_client_line",
                                                        "pending_client_reports",
                                                        "ack_client_reports",
                                                        "client_install_id",
                                                        "oauth_open",
                                                        "oauth_finish",
                                                        "open_payment_page",
                                                        "session_get",
                                                        "session_set",
                                                        "session_clear",
                                                        "update_check",
                                                        "update_install",
                                                        "link_prepare",
                                                        "link_start",
                                                        "link_close",
                                                        "stream_start",
                                                        "stream_stop",
                                                        "stream_phase",
                                                        "stream_metrics",
                                                        "stream_forget_host",
                                                        "stream_forget_session",
                                                        "stream_set_surface",
                                                        "stream_prepare_surface",
                                                        "stream_hide_surface",
                                                        "stream_set_fullscreen",
                                                        "stream_hold_fullscreen",
                                                        "stream_set_input_scope",
                                                        "stream_set_overlay",
                                                        "stream_clear_overlay",
                                                        "stream_transfer_progress",
                                                        "stream_transfer_download",
                                                        "stream_transfer_cancel",
                                                        "stream_set_clipboard_sharing",
                                                        "stream_clipboard_status",
                                                        "stream_host_audio",
                                                        "stream_set_vsync",
                                                        "stream_set_keypad",
                                                        "stream_set_audio",
                                                        "stream_set_lease_switch"};

}  // namespace

bool is_command_name(std::string_view name) {
    if (name.size() < 8 || name.size() > 28) return false;
    for (std::string_view c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

const CommandRow* find_command_row(std::string_view name) {
    for (auto rows :
         {app_command_rows(), tray_command_rows(), account_command_rows(), update_command_rows(),
          link_command_rows(), stream_command_rows(), media_command_rows(), surface_command_rows(),
          input_command_rows(), transfer_command_rows()}) {
        for (const CommandRow& row : rows) {
            if (row.name == name) return &row;
        }
    }
    return nullptr;
}

bool dispatch_command(IpcCall call, std::shared_ptr<DispatchRuntime> runtime) {
    if (!is_command_name(call.command)) return false;
    const CommandRow* row = find_command_row(call.command);
    if (row == nullptr) return false;
    if (row->runs == Runs::Main) {
        Answer answer = row->body(call, *runtime);
        call.respond(std::move(answer));
        return true;
    }
    auto shared = std::make_shared<IpcCall>(std::move(call));
    DispatchRuntime& rt = *runtime;
    rt.spawn_task([row, shared, runtime = std::move(runtime)] {
        if (row->runs == Runs::Task) {
            shared->respond(row->body(*shared, *runtime));
            return;
        }
        auto done =
            runtime->run_blocking([row, shared, runtime] { return row->body(*shared, *runtime); });
        if (done) {
            shared->respond(std::move(*done));
        } else {
            shared->respond(tl::unexpected(std::string(row->pool_failure) + done.error()));
        }
    });
    return true;
}

}  // namespace pelsar::app
