/*
 * Decides which addresses may be opened for sign-in and payment, and puts the windows in order
 * once sign-in is over. The address checks work from their arguments; development allowances are
 * passed in by the caller, who gets them from the two accessors here. The window functions block
 * the calling thread up to a limit and report failure to the log, not to the caller.
 */
#include "account/signin.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/window_titles.h"

namespace pelsar::account {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::auth";
constexpr std::string_view kSigninPrefix = "https://accounts.google.com/";
static_assert(kSigninPrefix.size() == 28);
constexpr auto kCloseStep = std::chrono::milliseconds(150);

}  // namespace

std::string_view signin_prefix() {
    return kSigninPrefix;
}

// The built-in prefix ends with the slash after the host, so a longer host that merely begins the
// same way differs at its 28th character. An empty development prefix has to be ruled out first,
// because every string starts with the empty string.
bool is_signin_url(std::string_view url, std::string_view development_prefix) {
    if (url.size() >= kSigninPrefix.size() && url.substr(0, kSigninPrefix.size()) == kSigninPrefix)
        return true;
    return !development_prefix.empty() && url.starts_with(development_prefix);
}

std::string_view signin_development_prefix() {
    return PELSAR_SIGNIN_DEV_PREFIX;
}

bool is_allowed_payment_url(std::string_view url, bool development) {
    if (!utf8::is_valid(url)) return false;
    for (std::size_t pos = 0; pos < url.size();) {
        if (utf8::is_whitespace(utf8::next_char(url, pos))) return false;
    }
    if (url.starts_with("https://")) return true;
    if (!development) return false;
    return url.starts_with("http://localhost:") || url.starts_with("http://127.0.0.1:");
}

bool payment_development_switch() {
    return utf8::trim(PELSAR_PAYMENT_DEV_URLS) == "1";
}

void close_login_window(std::string_view title, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The deadline is tested before the search, so a limit of zero returns without looking for
        // the window at all.
        if (std::chrono::steady_clock::now() >= deadline) {
            log::info(kTarget, "giriş penceresi bulunamadı");
            return;
        }
        if (platform::close_windows_by_title(title)) {
            log::info(kTarget, "giriş penceresi kapatıldı");
            return;
        }
        std::this_thread::sleep_for(kCloseStep);
    }
}

void bring_main_window_forward(const PostToMain& post, std::function<void()> show,
                               std::chrono::milliseconds limit) {
    struct Channel {
        std::mutex m;
        std::condition_variable cv;
        bool sent = false;
    };
    // Shared ownership, because the task may run after the wait below has timed out and this
    // function has returned. The flag covers the opposite order: a task that finishes before the
    // wait begins is still noticed.
    auto channel = std::make_shared<Channel>();
    auto posted = post([channel, show = std::move(show)] {
        if (show) show();
        {
            std::lock_guard lock(channel->m);
            channel->sent = true;
        }
        channel->cv.notify_all();
    });
    if (!posted) {
        log::emit(log::Level::Debug, kTarget, "pencere öne alınamadı",
                  {log::field("error", posted.error())});
        return;
    }
    std::unique_lock lock(channel->m);
    if (!channel->cv.wait_for(lock, limit, [&] { return channel->sent; })) {
        log::debug(kTarget, "pencere gösterme onayı gelmedi");
    }
}

}  // namespace pelsar::account
