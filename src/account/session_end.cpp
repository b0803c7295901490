#include "account/session_end.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "account/previous_session.h"
#include "base/log.h"

namespace pelsar::account {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::session_end";

struct Hook {
    std::function<void()> close_all_links;
};

gboolean on_session_end(gpointer data) {
    const auto* hook = static_cast<const Hook*>(data);
    log::info(kTarget, "Windows oturumu kapanıyor — uygulama temiz kapanıyor");
    remove_running_marker();
    if (hook->close_all_links) hook->close_all_links();
    // Log lines are written straight to the file; nothing is left to flush.
    ::_exit(0);
}

}  // namespace

void install_session_end_hook(bool have_main_window, std::function<void()> close_all_links) {
    if (!have_main_window) {
        log::warn(kTarget, "oturum kapanışı kancası: pencere tutamacı alınamadı");
        return;
    }
    // Lives until the process ends, which is the only way out of the handler.
    auto* hook = new Hook{std::move(close_all_links)};
    const guint term = g_unix_signal_add(SIGTERM, on_session_end, hook);
    const guint hup = g_unix_signal_add(SIGHUP, on_session_end, hook);
    if (term == 0 || hup == 0) log::warn(kTarget, "oturum kapanışı kancası kurulamadı");
}

}  // namespace pelsar::account
