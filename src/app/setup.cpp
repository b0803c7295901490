/*
 * Connects the shell application to the program's services and passes its events on.
 * setup_main_window prepares the window, starts slow loading in the background, registers shared
 * services and then starts the stream manager, the show listener and the tray. Later,
 * handle_window_event reacts to a destroyed or focused window, and handle_invoke turns a page's
 * call into an IpcCall for dispatch_command. Services are found by type through app.state, so each
 * must be registered with app.manage before something looks it up.
 */
#include "app/setup.h"

#include <gdk/gdk.h>

#include "account/session_end.h"
#include "account/session_secret.h"
#include "app/config.h"
#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/navigation_guard.h"
#include "app/shutdown.h"
#include "app/stream_services.h"
#include "app/tray.h"
#include "base/app_state.h"
#include "base/libraries_after_exec.h"
#include "base/log.h"
#include "input/input_capture.h"
#include "input/rumble.h"
#include "presenter/presenter.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";

std::unique_ptr<ShowSignalListener> start_show_signal_listener(const SingleInstance& instance,
                                                               std::shared_ptr<AppHandle> handle) {
    // Only an owner that has a signal gets a listener; the other outcomes give nullptr, and the
    // program runs without one.
    if (const auto* owner = std::get_if<OwnerWithShowEvent>(&instance)) {
        // The callback runs on the listener's thread and holds its own reference to the handle.
        return std::make_unique<ShowSignalListener>(owner->signal,
                                                    [handle] { handle->show_main_window(); });
    }
    return nullptr;
}

class NavigationGuard final : public shell::Plugin {
  public:
    std::string name() const override { return "navigation-guard"; }
    bool on_navigation(const shell::Window& window,
                       const shell::NavigationTarget& target) override {
        const NavigationDecision decision = guard_navigation(window.label(), target.url);
        // guard_navigation only decides; the event that carries the full address to the
        // application is sent here, before the refusal is returned.
        if (decision.emit_external)
            window.app().emit("external-navigation", json::Value(target.url));
        return decision.allow;
    }
};

// Gives the dispatcher its task pool, main thread, display and state by forwarding to the shell.
// It keeps its own App value, so it does not depend on the window reference of the call that
// created it.
class ShellRuntime final : public DispatchRuntime {
  public:
    explicit ShellRuntime(shell::App app) : app_(std::move(app)) {}
    void spawn_task(std::function<void()> task) override { app_.runtime().spawn(std::move(task)); }
    void run_blocking(std::function<Answer()> job,
                      std::function<void(tl::expected<Answer, std::string>)> done) override {
        app_.runtime().spawn_blocking(std::move(job)).then(std::move(done));
    }
    tl::expected<void, std::string> post_to_main_thread(std::function<void()> task) override {
        return app_.post_to_main_thread(std::move(task));
    }
    // The label is ignored, as one default display serves all windows. It is null when no display
    // is open, a case read_monitors reports as an error.
    GdkDisplay* display_of(std::string_view) override { return gdk_display_get_default(); }
    std::shared_ptr<void> state_erased(std::type_index type) override {
        return app_.state_erased(type);
    }
    std::string state_not_managed_text(std::string_view key, std::string_view command) override {
        return shell::state_not_managed_text(key, command);
    }

  private:
    shell::App app_;
};

}  // namespace

// Only a failing stream manager makes this return an error. A missing main window or a refused
// title or decoration change does not stop the setup.
tl::expected<void, std::string> setup_main_window(shell::App& app, StartupContext& context) {
    set_app_handle(app.handle());
    const std::string version = app.context().package_info.version.text();
    const auto title = development_title(version, is_development_api());
    const bool remove = should_remove_decorations();
    auto main = app.get_window("main");
    if (main) {
        if (title) {
            if (auto r = main->set_title(*title); !r)
                log::warn(kTarget, "pencere başlığı yazılamadı: {}", r.error());
        }
        if (remove) {
            if (auto r = main->set_decorations(false); !r) {
                log::warn(kTarget, "pencere süslemeleri kaldırılamadı: {}", r.error());
            }
        }
    }
    // The page reads the session as soon as it starts: the secret store's connection is opened
    // on the pool meanwhile, while the web process starts, so that the read does not wait for it.
    (void)app.runtime().spawn_blocking([] { (void)account::secret_service_store().entry(); });
    // Not loaded at exec: opened on the pool while the web process starts, before the page's
    // update check or a stream needs them.
    (void)app.runtime().spawn_blocking([] { libraries_after_exec::open_all(); });
    // The Shutdown service is looked up now, not when the session ends, so it must already be
    // registered; otherwise the hook holds null and closes nothing.
    account::install_session_end_hook(main.has_value(), [shutdown = app.state<Shutdown>()] {
        if (shutdown) shutdown->close_all_links();
    });
    app.manage(std::make_shared<stream::InputSettings>());
    app.manage(std::make_shared<stream::RumbleQueue>());
    auto presenter = std::make_shared<stream::PresenterService>();
    app.manage(presenter);
    auto transfer = std::make_shared<stream::TransferChannel>();
    app.manage(transfer);
    // An error returns before the listener and the tray exist, so neither can act on a
    // half-prepared application.
    if (auto r = setup_stream_manager(app, std::move(presenter), std::move(transfer)); !r) return r;
    // The context owns the listener, and destroying it closes the signal and joins the thread.
    context.show_listener = start_show_signal_listener(context.instance, app.handle());
    // The tray receives the development title only when the decorations are removed, and otherwise
    // none.
    setup_tray(app, remove ? title : std::nullopt);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - context.start)
                        .count();
    log::emit(log::Level::Info, "startup", "pencere hazır", {log::field("ms", ms)});
    return {};
}

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::Destroyed) {
        // Closing links may block on the network: the pool does it while the window's teardown
        // goes on. A pool already shutting down drops the job; the loop's exit closes every
        // link then.
        if (auto shutdown = window.app().state<Shutdown>()) {
            (void)window.app().runtime().spawn_blocking(
                [shutdown] { shutdown->close_all_links(); });
        }
    }
    // Gaining focus puts a shown stream surface back at its last placement.
    if (event.kind == shell::WindowEvent::Kind::Focused && event.focused) {
        shell::App app = window.app();
        if (auto presenter = app.state<stream::PresenterService>()) {
            (void)app.post_to_main_thread(
                [app, presenter] { presenter->surface().replace_on_focus(app); });
        }
    }
}

std::unique_ptr<shell::Plugin> navigation_guard_plugin() {
    return std::make_unique<NavigationGuard>();
}

// Returns false for a name that is not one of the commands, without answering. Arguments that
// cannot be read are answered with an error and still return true, since the call has been dealt
// with.
bool handle_invoke(shell::Invoke& invoke) {
    if (!is_command_name(invoke.command)) return false;
    tl::expected<IpcArgs, std::string> args;
    if (invoke.body.is_raw()) {
        RawBody raw{invoke.body.take_bytes(), {}};
        // If a header name is repeated, the last value stays.
        for (const auto& [name, value] : invoke.headers.entries()) raw.headers[name] = value;
        args = IpcArgs::from_raw(std::move(raw));
    } else {
        args = IpcArgs::from_json_text(invoke.body.json_text());
    }
    // Copied into the callback below, because the answer may come after this function has returned
    // and the invoke is gone.
    shell::Responder responder = invoke.responder;
    if (!args) {
        responder.reject_text(args.error());
        return true;
    }
    IpcCall call{invoke.command, std::move(*args), invoke.window.label(),
                 [responder](Answer answer) {
                     if (answer) {
                         responder.resolve_ordered(*answer);
                     } else {
                         responder.reject_text(answer.error());
                     }
                 }};
    return dispatch_command(std::move(call), std::make_shared<ShellRuntime>(invoke.window.app()));
}

}  // namespace pelsar::app
