/*
 * Chooses from the command line between a normal run of the desktop app and short tasks such as
 * queuing a report or removing old services. run() builds the context on a separate thread, sets
 * up logging and claims the single instance, then assembles the shell, its shared state and its
 * handlers. It ties Shutdown to the loop's exit event before entering the loop, so a finished loop
 * ends the process through Shutdown rather than by returning to main_entry().
 */
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "account/previous_session.h"
#include "account/report_queue.h"
#include "account/report_rules.h"
#include "account/update.h"
#include "app/config.h"
#include "app/instance.h"
#include "app/logging.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app/stream_services.h"
#include "app/tray.h"
#include "base/app_state.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "context/app_context.h"
#include "links/links.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";
constexpr std::string_view kDefaultReport = "kurulum adımı başarısız";
constexpr const char* kOldServices[] = {"Pelsar", "pelsar-tunnel"};
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Builds the context on its own thread with a large stack; a panic there ends the process with
// one line on standard error (logging does not exist yet).
context::AppContext build_context_on_start_thread(context::AssetTable assets) {
    // The usual hook is put aside for the build and restored after the join, so later panics
    // report through it again.
    PanicHook previous = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {
        std::fputs("uygulama bağlamı (GTK/WebKit kabuğu için) oluşturulurken panik oluştu\n",
                   stderr);
    });
    // job lives on this function's stack and the new thread writes into it; the join below must
    // come before job is read or the function returns.
    struct Job {
        context::AssetTable assets;
        std::optional<context::AppContext> context;
    } job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            set_current_thread_name("app-context");
            auto* work = static_cast<Job*>(arg);
            work->context = context::build_app_context(std::move(work->assets));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) panic("uygulama bağlamı iş parçacığı başlatılamadı");
    pthread_setname_np(thread, "app-context");  // from this side too: shown once it is made
    pthread_join(thread, nullptr);
    set_panic_hook(std::move(previous));
    // A completed join means the build returned, since a panic ends the process, so context holds
    // a value here.
    return std::move(*job.context);
}

// No result or a failing exit counts as stopped, so a service that is not installed does not hold
// up the wait.
bool counts_as_stopped(const char* service) {
    auto result = platform::run_hidden_command("sc.exe", {"query", service});
    if (!result || !result->success()) return true;
    return utf8::decode_lossy(result->stdout_text).find("STOPPED") != std::string::npos;
}

void maybe_test_crash(std::string_view version) {
    if (wants_test_crash(version, std::getenv("PELSAR_TEST_CRASH"))) {
        panic("PELSAR_TEST_CRASH: deneme paniği");
    }
}

}  // namespace

// Both conditions must hold: version 1.2.0-dev.3 with the value " panic " gives true, as the value
// is trimmed, while version 1.2.0 gives false for every value.
bool wants_test_crash(std::string_view version, const char* value) {
    if (version.find("-dev.") == std::string_view::npos || value == nullptr) return false;
    return utf8::is_valid(value) && utf8::trim(value) == "panic";
}

void remove_old_tunnel_service() {
    for (const char* service : kOldServices)
        platform::run_hidden_command("sc.exe", {"stop", service});
    // Waits at most 40 pauses of 250 ms, 10 seconds plus the time of the queries; the delete
    // commands follow even if a service is still running.
    for (int pass = 0; pass < 40; ++pass) {
        bool all_stopped = true;
        for (const char* service : kOldServices) {
            if (!counts_as_stopped(service)) {
                all_stopped = false;
                break;
            }
        }
        if (all_stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (const char* service : kOldServices)
        platform::run_hidden_command("sc.exe", {"delete", service});
    // The old release kept its files under the Windows ProgramData folder, which this build
    // does not have; there is nothing to delete here.
}

void run(context::AssetTable assets) {
    const auto start_stamp = std::chrono::steady_clock::now();
    record_log_file_state();
    context::AppContext context = build_context_on_start_thread(std::move(assets));
    const std::string version = context.package_info.version.text();
    set_app_version(version);
    init_logging({account::make_report_layer()});

    SingleInstance instance = acquire_single_instance();
    if (std::holds_alternative<AlreadyRunning>(instance)) {
        log::info(kTarget, "uygulama zaten çalışıyor; bu örnek açılmıyor");
        return;
    }
    // A second copy has already returned, so this check runs only in the instance that goes on.
    account::check_previous_session(log_source(), account::boot_time());
    maybe_test_crash(version);

    shell::Builder builder;
    builder.plugin(navigation_guard_plugin());
    builder.manage(
        std::make_shared<account::PendingUpdate>(account::updater_pubkey(context.config.plugins)));
    builder.manage(std::make_shared<BootstrapRecord>());
    // Shared between the setup callback and the shutdown hook, which drops show_listener from it.
    auto startup = std::make_shared<StartupContext>(std::move(instance), start_stamp);
    builder.setup([startup](shell::App& app) { return setup_main_window(app, *startup); });
    builder.invoke_handler(handle_invoke);
    builder.on_window_event(handle_window_event);
    auto app = builder.build(std::move(context));
    if (!app) panic("uygulama başlatılamadı (GTK/WebKit kabuğu): " + app.error());

    shell::App running = *app;
    // The hooks are listed by field, not by running order: Shutdown calls end_stream_side() before
    // links::close_all_links().
    auto shutdown = std::make_shared<Shutdown>(
        ShutdownHooks{account::remove_running_marker, links::close_all_links,
                      [running] { running.exit(0); }, [running] { end_stream_side(running); },
                      [startup, running] {
                          startup->show_listener.reset();
                          if (auto tray = running.state<TrayState>()) tray->quit_watch().retire();
                          // On the main thread, before the loop's windows go.
                          if (auto presenter = running.state<stream::PresenterService>())
                              presenter->retire();
                      }});
    running.manage(shutdown);
    // When the interface leaves a tray quit request unanswered, the tray's quit watch starts the
    // shutdown itself.
    running.manage(std::make_shared<TrayState>([shutdown] { shutdown->begin(); }));
    app->run([shutdown](shell::App&, const shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::Exit) shutdown->on_loop_exit();
    });
    // on_loop_exit() does not return, so this call runs only if the loop ended without an Exit
    // event.
    shutdown->on_loop_exit();
}

int main_entry(int argc, char** argv) {
    // Installed first, so an exception left uncaught after this point goes through the panic path.
    install_terminate_handler();
    if (argc < 2) {
        run(context::embedded_assets());
        return 0;
    }
    // An option matched by none of the tests below falls through to a normal run.
    const std::string_view option = argv[1];
    if (option == "--report") {
        const std::string message =
            argc > 2 ? utf8::decode_lossy(argv[2]) : std::string(kDefaultReport);
        account::queue_install_report(message);
        return 0;
    }
    // Accepted without doing anything, so a caller that passes it gets exit code 0.
    if (option == "--install-tunnel-service") return 0;
    if (option == "--uninstall-tunnel-service") {
        remove_old_tunnel_service();
        std::fputs("eski tünel servisi kaldırıldı\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    run(context::embedded_assets());
    return 0;
}

}  // namespace pelsar::app
