// The native half of sign-in and payment: opening the identity provider's sign-in page and the
// service's payment pages in a browser after checking their addresses, and closing the browser's
// sign-in window once the sign-in is over.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelsar::account {

// The identity provider's sign-in address prefix (28 bytes).
std::string_view signin_prefix();

// An address beginning with `development_prefix` is accepted too: a development build's sign-in
// page on the local fake service. Empty (a shipped build) accepts nothing more.
bool is_signin_url(std::string_view url, std::string_view development_prefix = {});
// The build's development sign-in page prefix; empty unless the build sets one.
std::string_view signin_development_prefix();
bool is_allowed_payment_url(std::string_view url, bool development);
// The build's development switch for payment addresses.
bool payment_development_switch();

// Asks every visible window titled `title` to close, every 150 ms for up to `limit`.
void close_login_window(std::string_view title,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Runs `show` on the main thread through `post` and waits up to `limit` for it.
using PostToMain = std::function<tl::expected<void, std::string>(std::function<void()>)>;
void bring_main_window_forward(const PostToMain& post, std::function<void()> show,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace pelsar::account
