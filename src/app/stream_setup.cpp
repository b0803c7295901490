#include <memory>

#include "app/stream_services.h"
#include "base/app_state.h"
#include "base/log.h"
#include "platform/data_dirs.h"
#include "stream/manager.h"
#include "stream/session.h"
#include "stream/tessaline_engine.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "stream";

// stream:phase carries the PIN, so it goes to the main window only.
stream::PhaseEmitter main_window_phase_emitter(const shell::App& app) {
    std::optional<shell::Window> main = app.get_window("main");
    return [main](const stream::StreamPhase& phase) {
        if (!main) {
            log::warn(kTarget, "faz olayı yayınlanamadı: {}", "window main is closed");
            return;
        }
        main->emit_ordered("stream:phase", stream::to_json(phase));
    };
}

}  // namespace

tl::expected<void, std::string> setup_stream_manager(const shell::App& app) {
    stream::StreamManagerInit init;
    init.app_data_dir = platform::app_data_dir();
    fill_media_services(init.services, app);
    fill_presenter_services(init.services, app);
    fill_input_services(init.services, app);
    fill_transfer_services(init.services, app);
    fill_link_services(init.services, app);
    if (auto engine = stream::tessaline_engine()) init.engine = std::move(*engine);
    init.emit_phase = main_window_phase_emitter(app);
    auto sessions = stream::host_session_parts();
    init.open_session = std::move(sessions.open_session);
    init.pair_with_pin = std::move(sessions.pair_with_pin);
    init.end_host_session = std::move(sessions.end_host_session);
    std::shared_ptr<AppHandle> handle = app.handle();
    init.emit_capture = [handle](bool on) { handle->emit("stream:capture", json::Value(on)); };
    init.emit_hotkey = [handle](const std::string& name) {
        handle->emit("stream:hotkey", json::Value(name));
    };
    auto manager = stream::init_stream_manager(std::move(init));
    if (!manager) return tl::unexpected(manager.error());
    app.manage<stream::StreamManager>(std::move(*manager));
    return {};
}

}  // namespace pelsar::app
