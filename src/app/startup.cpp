#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <variant>

#include "account/previous_session.h"
#include "account/report_queue.h"
#include "account/report_rules.h"
#include "app/instance.h"
#include "app/logging.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/panic.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "platform/process.h"

#ifndef PELSAR_VERSION
#error "PELSAR_VERSION must be set by the build"
#endif

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";
constexpr std::string_view kDefaultReport = "kurulum adımı başarısız";
constexpr const char* kOldServices[] = {"Pelsar", "pelsar-tunnel"};
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct AppContext {
    std::string version;
};

AppContext build_app_context() { return AppContext{PELSAR_VERSION}; }

// Builds the context on its own thread with a large stack; a panic there ends the process with
// one line on standard error (logging does not exist yet).
AppContext build_context_on_start_thread() {
    PanicHook previous = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {
        std::fputs("uygulama bağlamı (GTK/WebKit kabuğu için) oluşturulurken panik oluştu\n", stderr);
    });
    struct Job {
        AppContext context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            set_current_thread_name("app-context");
            static_cast<Job*>(arg)->context = build_app_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) panic("uygulama bağlamı iş parçacığı başlatılamadı");
    pthread_join(thread, nullptr);
    set_panic_hook(std::move(previous));
    return std::move(job.context);
}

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

bool wants_test_crash(std::string_view version, const char* value) {
    if (version.find("-dev.") == std::string_view::npos || value == nullptr) return false;
    return utf8::is_valid(value) && utf8::trim(value) == "panic";
}

void remove_old_tunnel_service() {
    for (const char* service : kOldServices) platform::run_hidden_command("sc.exe", {"stop", service});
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
    for (const char* service : kOldServices) platform::run_hidden_command("sc.exe", {"delete", service});
    // The old release kept its files under the Windows ProgramData folder, which this build
    // does not have; there is nothing to delete here.
}

void run() {
    const auto start_stamp = std::chrono::steady_clock::now();
    (void)start_stamp;
    record_log_file_state();
    const AppContext context = build_context_on_start_thread();
    set_app_version(context.version);
    init_logging({account::make_report_layer()});

    const SingleInstance instance = acquire_single_instance();
    if (std::holds_alternative<AlreadyRunning>(instance)) {
        log::info(kTarget, "uygulama zaten çalışıyor; bu örnek açılmıyor");
        return;
    }
    account::check_previous_session();
    maybe_test_crash(context.version);

    // The window shell is not part of this build yet: end in order.
    account::remove_running_marker();
}

int main_entry(int argc, char** argv) {
    install_terminate_handler();
    if (argc < 2) {
        run();
        return 0;
    }
    const std::string_view option = argv[1];
    if (option == "--report") {
        const std::string message = argc > 2 ? utf8::decode_lossy(argv[2]) : std::string(kDefaultReport);
        account::queue_install_report(message);
        return 0;
    }
    if (option == "--install-tunnel-service") return 0;
    if (option == "--uninstall-tunnel-service") {
        remove_old_tunnel_service();
        std::fputs("eski tünel servisi kaldırıldı\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    run();
    return 0;
}

}  // namespace pelsar::app
