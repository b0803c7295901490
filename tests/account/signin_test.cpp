// The address checks of the sign-in and payment commands, the login-window close loop and the
// main-window confirmation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/log_lines.h"
#include "account/signin.h"

using namespace pelsar;
using namespace pelsar::account;
using pelsar::account::testing::LogLines;
using ::testing::HasSubstr;

TEST(SignIn, OnlyTheProvidersAddressIsOpened) {
    // Scheme, host and closing slash make 28 characters. The slash matters: without it, a longer
    // host name that merely begins the same way would match.
    EXPECT_EQ(signin_prefix().size(), 28u);
    EXPECT_TRUE(is_signin_url(std::string(signin_prefix())));
    EXPECT_TRUE(is_signin_url(std::string(signin_prefix()) + "o/oauth2/v2/auth?x=1"));
    EXPECT_FALSE(is_signin_url("http://accounts.google.com/o/oauth2/v2/auth"));
    // The first 27 characters are the address without its closing slash, which is not enough.
    EXPECT_FALSE(is_signin_url(std::string(signin_prefix()).substr(0, 27)));
    EXPECT_FALSE(is_signin_url("https://accounts.google.com.evil.example/"));
    EXPECT_FALSE(is_signin_url("HTTPS://accounts.google.com/"));
}

TEST(SignIn, ADevelopmentBuildAlsoOpensItsFakeServicesPage) {
    // The second prefix is accepted in addition to the provider's address, not in its place. The
    // last two rows differ from it only in the port or the path, and both are refused.
    constexpr std::string_view dev = "http://127.0.0.1:3001/__fake/google?";
    struct Case {
        const char* url;
        std::string_view prefix;
        bool opened;
    } cases[] = {
        {"http://127.0.0.1:3001/__fake/google?state=s", dev, true},
        {"https://accounts.google.com/o/oauth2/v2/auth", dev, true},
        // An empty prefix begins every address: it must accept nothing more.
        {"http://127.0.0.1:3001/__fake/google?state=s", "", false},
        {"http://127.0.0.1:3002/__fake/google?state=s", dev, false},
        {"http://127.0.0.1:3001/__fake/pay?state=s", dev, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_signin_url(c.url, c.prefix), c.opened) << c.url;
}

TEST(SignIn, PaymentAddresses) {
    struct Case {
        const char* url;
        bool off, on;
    };
    const Case cases[] = {
        {"https://pay.example.com/checkout?id=1", true, true},
        {" https://pay.example.com/", false, false},
        {"https://pay.example.com/\n", false, false},
        {"https://pay.example.com/a\u00a0b", false, false},  // a no-break space
        {"HTTPS://pay.example.com/", false, false},
        {"http://pay.example.com/", false, false},
        {"http://localhost:3001/pay", false, true},
        {"http://127.0.0.1:3001/pay", false, true},
        {"http://localhost/pay", false, false},
        {"http://127.0.0.1.evil/", false, false},
        {"https://", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_allowed_payment_url(c.url, false), c.off) << c.url;
        EXPECT_EQ(is_allowed_payment_url(c.url, true), c.on) << c.url;
    }
}

TEST(SignIn, AnUnknownTitleIsGivenUpAfterTheLimit) {
    LogLines capture;
    const auto start = std::chrono::steady_clock::now();
    close_login_window("Yok böyle bir pencere", std::chrono::milliseconds(600));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(600));
    // The upper bound leaves room for a last polling step and a slow machine, but not for a second
    // full wait.
    EXPECT_LT(took, std::chrono::milliseconds(1200));
    EXPECT_THAT(capture.text(),
                HasSubstr(" INFO pelsar_desktop_lib::auth: giriş penceresi bulunamadı\n"));
}

TEST(SignIn, BringingTheWindowForwardWaitsForTheMainThreadWithALimit) {
    LogLines capture;
    bool shown = false;
    bring_main_window_forward(
        [](std::function<void()> task) -> tl::expected<void, std::string> {
            // Runs the task before returning, so the confirmation is already there when the wait
            // starts and nothing is logged.
            task();
            return {};
        },
        [&] { shown = true; });
    EXPECT_TRUE(shown);
    EXPECT_EQ(capture.text(), "");

    // A main thread held longer than the limit: logged, and the window is shown later.
    std::thread held;
    bring_main_window_forward(
        [&held](std::function<void()> task) -> tl::expected<void, std::string> {
            // The task runs after 500 ms, long after the 200 ms wait has been given up. It
            // therefore must not rely on anything that lived only inside that call.
            held = std::thread([task = std::move(task)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                task();
            });
            return {};
        },
        [] {}, std::chrono::milliseconds(200));
    EXPECT_THAT(capture.text(),
                HasSubstr("DEBUG pelsar_desktop_lib::auth: pencere gösterme onayı gelmedi\n"));
    // Must come before the end of the test: destroying a thread that is still joinable ends the
    // process.
    held.join();

    capture.clear();
    bring_main_window_forward(
        [](std::function<void()>) -> tl::expected<void, std::string> {
            return tl::unexpected(std::string("the event loop has ended"));
        },
        [] {});
    // The exact comparison also shows that a refused task does not log the missing confirmation on
    // top.
    EXPECT_EQ(capture.text(),
              "DEBUG pelsar_desktop_lib::auth: pencere öne alınamadı error=the event loop has "
              "ended\n");
}
