#include "app/dispatch.h"

#include <array>

#include "account/install_id.h"
#include "account/log_bundle.h"
#include "account/report_queue.h"
#include "account/ui_log.h"
#include "app/config.h"
#include "app/monitors.h"
#include "app/shutdown.h"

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

template <typename T>
Answer fail_with(const tl::expected<T, std::string>& e) {
    return tl::unexpected(e.error());
}

Answer null_answer() {
    return json::Ordered(nullptr);
}

// The main-thread commands this build serves; none when `name` is not one of them.
std::optional<Answer> run_main(const IpcCall& call) {
    const std::string_view name = call.command;
    const IpcArgs& args = call.args;
    if (name == "app_exit") {
        quit_on_ui_request();
        return null_answer();
    }
    if (name == "app_config") return json::Ordered{{"apiBaseUrl", std::string(builtin_api_base())}};
    if (name == "bootstrap_apply") {
        auto record = args.record(name, "bootstrap");
        if (!record) return fail_with(record);
        const json::Value& b = **record;
        auto member = [&](const char* key) -> tl::expected<std::string, std::string> {
            if (!b.is_object())
                return tl::unexpected(
                    IpcArgs::invalid(name, "bootstrap", "invalid type: expected struct Bootstrap"));
            auto it = b.find(key);
            if (it == b.end())
                return tl::unexpected(IpcArgs::invalid(name, "bootstrap",
                                                       std::string("missing field `") + key + "`"));
            if (!it->is_string())
                return tl::unexpected(IpcArgs::invalid(
                    name, "bootstrap",
                    std::string("invalid type for `") + key + "`, expected a string"));
            return it->get<std::string>();
        };
        auto api = member("apiBaseUrl");
        if (!api) return fail_with(api);
        auto downloads = member("downloadBaseUrl");
        if (!downloads) return fail_with(downloads);
        auto applied = bootstrap_apply({*api, *downloads});
        if (!applied) return tl::unexpected(applied.error());
        return null_answer();
    }
    if (name == "log_bundle") return account::to_json(account::build_log_bundle());
    if (name == "log_client_line") {
        auto level = args.text(name, "level");
        if (!level) return fail_with(level);
        auto message = args.text(name, "message");
        if (!message) return fail_with(message);
        account::write_client_log_line(*level, *message);
        return null_answer();
    }
    if (name == "pending_client_reports")
        return account::to_json(account::pending_client_reports());
    if (name == "ack_client_reports") {
        auto ids = args.texts(name, "ids");
        if (!ids) return fail_with(ids);
        account::acknowledge_reports(*ids);
        return null_answer();
    }
    if (name == "client_install_id") return json::Ordered(account::load_install_id());
    return std::nullopt;
}

}  // namespace

bool is_command_name(std::string_view name) {
    if (name.size() < 8 || name.size() > 28) return false;
    for (std::string_view c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

bool dispatch_command(IpcCall call, DispatchRuntime& runtime) {
    if (!is_command_name(call.command)) return false;
    if (call.command == "display_monitors") {
        // GDK may only be touched on the main thread, so the list is read here; it costs a few
        // property reads.
        auto monitors = display_monitors(runtime.display_of(call.window_label));
        call.respond(monitors ? Answer(std::move(*monitors))
                              : Answer(tl::unexpected(monitors.error())));
        return true;
    }
    if (auto answer = run_main(call)) {
        call.respond(std::move(*answer));
        return true;
    }
    return false;
}

}  // namespace pelsar::app
