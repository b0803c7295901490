/*
 * Connects the stream manager to the application at start and winds it down at exit.
 * setup_stream_manager() gathers services, engine, event emitters and session functions into one
 * StreamManagerInit, builds the manager from it and stores it in the application state.
 * end_stream_side() finds the manager and the transfer channel through that same state.
 */
#include <fmt/format.h>

#include <memory>

#include "app/stream_services.h"
#include "base/app_state.h"
#include "base/log.h"
#include "platform/data_dirs.h"
#include "stream/manager.h"
#include "stream/session.h"
#include "stream/tessaline_engine.h"
#include "transfer/transfer.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "stream";

// A failed emission is logged; the emitter's caller is not told.
void warn_unless_sent(const tl::expected<void, std::string>& sent, std::string_view text) {
    // text is known only at run time, hence fmt::runtime; its one {} receives the error.
    if (!sent) log::emit(log::Level::Warn, kTarget, fmt::format(fmt::runtime(text), sent.error()));
}

}  // namespace

StreamEmitters stream_emitters(const shell::App& app) {
    StreamEmitters emitters;
    // stream:phase carries the PIN, so it goes to the main window only.
    std::optional<shell::Window> main = app.get_window("main");
    // The window is looked up once, when the emitters are made; if there was none, each phase
    // event ends as a logged warning.
    emitters.phase = [main](const stream::StreamPhase& phase) {
        warn_unless_sent(main ? main->emit_ordered("stream:phase", stream::to_json(phase))
                              : tl::unexpected(std::string("window main is closed")),
                         "faz olayı yayınlanamadı: {}");
    };
    std::shared_ptr<AppHandle> handle = app.handle();
    emitters.capture = [handle](bool on) {
        warn_unless_sent(handle->emit("stream:capture", json::Value(on)),
                         "yakalama olayı yayınlanamadı: {}");
    };
    emitters.hotkey = [handle](const std::string& name) {
        warn_unless_sent(handle->emit("stream:hotkey", json::Value(name)),
                         "kısayol olayı yayınlanamadı: {}");
    };
    return emitters;
}

tl::expected<void, std::string> setup_stream_manager(
    const shell::App& app, std::shared_ptr<stream::PresenterService> presenter,
    std::shared_ptr<stream::TransferChannel> transfer) {
    stream::StreamManagerInit init;
    init.app_data_dir = platform::app_data_dir();
    // Must come before presenter and transfer are moved into the services below, which leaves both
    // pointers empty.
    wire_transfer_side(app, *presenter, transfer);
    auto volume = std::make_shared<stream::AudioVolumeSetting>();
    // State and services share one volume object, so a change made through the state is seen by
    // the services as well.
    app.manage(volume);
    init.services = std::make_shared<ProgramStreamServices>(app, std::move(presenter),
                                                            std::make_shared<stream::HostCursor>(),
                                                            std::move(transfer), std::move(volume));
    // Without an engine the set-up still goes on and init.engine keeps its default.
    if (auto engine = stream::tessaline_engine()) init.engine = std::move(*engine);
    StreamEmitters emitters = stream_emitters(app);
    init.emit_phase = std::move(emitters.phase);
    init.emit_capture = std::move(emitters.capture);
    init.emit_hotkey = std::move(emitters.hotkey);
    auto sessions = stream::host_session_parts();
    init.open_session = std::move(sessions.open_session);
    init.pair_with_pin = std::move(sessions.pair_with_pin);
    init.end_host_session = std::move(sessions.end_host_session);
    auto manager = stream::init_stream_manager(std::move(init));
    if (!manager) return tl::unexpected(manager.error());
    app.manage<stream::StreamManager>(std::move(*manager));
    return {};
}

void end_stream_side(const shell::App& app) {
    // Shutdown can call this from its worker and again after the loop exits, and the manager is
    // absent if set-up failed, so each object is checked before use.
    const auto manager = app.state<stream::StreamManager>();
    // The stream ends before the reset, so the channel threads leave instead of reconnecting.
    if (manager) manager->current_stream().end();
    const auto transfer = app.state<stream::TransferChannel>();
    if (transfer) transfer->reset();
    if (manager) manager->retire_threads();
    if (transfer) transfer->join_upload_thread();
}

}  // namespace pelsar::app
