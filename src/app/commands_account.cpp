// The account's commands: sign-in and payment pages in the browser, the session secret.
#include "account/browser.h"
#include "account/session_secret.h"
#include "account/signin.h"
#include "app/commands.h"
#include "base/app_state.h"

namespace pelsar::app {
namespace {

Reply oauth_open(const IpcCall& call, DispatchRuntime&) {
    auto url = call.args.text(call.command, "authUrl");
    if (!url) return fail_with(url);
    // When the development prefix is empty, the built-in sign-in prefix is the one address
    // accepted.
    if (!account::is_signin_url(*url, account::signin_development_prefix()))
        return tl::unexpected(std::string("beklenmeyen giriş adresi"));
    auto opened = account::open_in_browser(*url);
    if (!opened) return fail_with(opened);
    return json::Ordered(*opened);
}

// The outer check catches a bad argument, the inner one an absent title, which just skips closing
// the login window. Closing comes before raising the main window, and each step has its own time
// limit, so the command can block for both in turn. It answers null even if neither window was
// found, because those outcomes go to the log.
Reply oauth_finish(const IpcCall& call, DispatchRuntime& runtime) {
    auto title = call.args.optional_text(call.command, "windowTitle");
    if (!title) return fail_with(title);
    if (*title) account::close_login_window(**title);
    account::bring_main_window_forward(
        [&runtime](std::function<void()> task) {
            return runtime.post_to_main_thread(std::move(task));
        },
        [] {
            // Looks the application up when the task runs and captures nothing, since that may be
            // after this command has returned.
            if (auto handle = app_handle()) handle->show_main_window();
        });
    return null_answer();
}

Reply open_payment_page(const IpcCall& call, DispatchRuntime&) {
    auto url = call.args.text(call.command, "url");
    if (!url) return fail_with(url);
    if (!account::is_allowed_payment_url(*url, account::payment_development_switch()))
        return tl::unexpected(std::string("beklenmeyen ödeme adresi"));
    auto opened = account::open_in_browser(*url);
    if (!opened) return fail_with(opened);
    return null_answer();
}

// The two commands that never fail answer null for a body that did not complete.
Reply session_get(const IpcCall&, DispatchRuntime&) {
    try {
        auto value = account::read_session_secret(account::secret_service_store(),
                                                  account::session_file_path());
        // The UI gets the same null whether no value came back or the read threw.
        if (!value) return null_answer();
        return json::Ordered(*value);
    } catch (...) {
        return null_answer();
    }
}

// Unlike its two neighbours, this lets an exception through, so a secret that was not stored is
// not answered as if it had been.
Reply session_set(const IpcCall& call, DispatchRuntime&) {
    auto value = call.args.text(call.command, "value");
    if (!value) return fail_with(value);
    auto written = account::write_session_secret(account::secret_service_store(),
                                                 account::session_file_path(), *value);
    if (!written) return fail_with(written);
    return null_answer();
}

Reply session_clear(const IpcCall&, DispatchRuntime&) {
    try {
        auto cleared = account::clear_session_secret(account::secret_service_store(),
                                                     account::session_file_path());
        // A failure returned as a value is passed on to the UI; an exception is what becomes the
        // null answer.
        if (!cleared) return fail_with(cleared);
    } catch (...) {
    }
    return null_answer();
}

constexpr CommandRow kRows[] = {
    {"oauth_open", Runs::TaskAndPool, oauth_open, "tarayıcı açılamadı: "},
    {"oauth_finish", Runs::TaskAndPool, oauth_finish, "pencere geri getirilemedi: "},
    {"open_payment_page", Runs::TaskAndPool, open_payment_page, "tarayıcı açılamadı: "},
    {"session_get", Runs::TaskAndPool, session_get},
    {"session_set", Runs::TaskAndPool, session_set, "oturum kaydedilemedi: "},
    {"session_clear", Runs::TaskAndPool, session_clear},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const CommandRow> account_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
