// Against real programs: Debian's Chromium in app mode closed by its title, and the session-end
// hook of a process that gets SIGTERM or SIGHUP.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account/browser.h"
#include "account/log_lines.h"
#include "account/session_end.h"
#include "account/signin.h"
#include "gui/x_session.h"

using namespace pelsar;
using namespace pelsar::account;
using pelsar::account::testing::LogLines;
using pelsar::account::testing::TempFolder;
using ::testing::HasSubstr;

namespace {

// The title must match exactly and the window must be mapped, so a window that still exists but is
// hidden counts as gone.
std::optional<pelsar::testing::XWindowFacts> window_titled(const std::string& title) {
    for (auto xid : pelsar::testing::top_level_windows()) {
        auto facts = pelsar::testing::inspect_window(xid);
        if (facts.mapped && facts.net_wm_name == title) return facts;
    }
    return std::nullopt;
}

}  // namespace

// Follows one window through its life: opened from a launch candidate, found by the title of its
// page, closed by that same title. The non-ASCII letters and the dash in the title also check that
// it is compared as UTF-8. At the end comes a title that no window has.
TEST(LoginWindow, ChromiumAppWindowOpensAtItsSizeAndIsClosedByTitle) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempFolder folder("pelsar-login");
    const std::string title = "Pelsár giriş — deneme";
    const auto page = folder.path() / "login.html";
    // The temporary stream is closed at the end of this statement, so the page is complete before
    // the browser reads it.
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>" << title
                        << "</title><p>giriş";
    // The candidate the launcher builds for a Chromium default, with what a test run as root
    // and without a profile needs.
    const LaunchCandidate chromium{
        {"/usr/bin/chromium", "--window-size=520,700", "--no-sandbox", "--no-first-run",
         "--disable-gpu", "--user-data-dir=" + (folder.path() / "profile").string()},
        "--app="};
    LogLines log("info");
    auto opened = open_with_candidates({chromium}, "file://" + page.string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(*opened);
    std::optional<pelsar::testing::XWindowFacts> window;
    // Up to 200 rounds of 100 ms, so the browser has at least 20 seconds to show its window.
    for (int i = 0; i < 200 && !window; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = window_titled(title);
    }
    ASSERT_TRUE(window) << "no app window titled as the page";
    EXPECT_NEAR(window->width, 520, 40);
    EXPECT_NEAR(window->height, 700, 60);

    const auto start = std::chrono::steady_clock::now();
    close_login_window(title);
    // A search that finds nothing takes about three seconds, as checked below, so staying under
    // that shows the window was found and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_THAT(log.text(),
                HasSubstr(" INFO pelsar_desktop_lib::auth: giriş penceresi kapatıldı\n"));
    // The log line only says that closing was requested successfully; the window goes away in its
    // own time, so it is polled for about five seconds more.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gone = !window_titled(title);
    }
    EXPECT_TRUE(gone);

    // Emptied so that the comparison below can cover the whole text and would notice any extra
    // line.
    log.clear();
    const auto unknown = std::chrono::steady_clock::now();
    close_login_window("başka bir başlık");
    const auto took = std::chrono::steady_clock::now() - unknown;
    // An unknown title is searched for until about three seconds have passed. The lower bound
    // shows that it does not give up at once, the upper one that it does stop.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(3600));
    EXPECT_EQ(log.text(), " INFO pelsar_desktop_lib::auth: giriş penceresi bulunamadı\n");
    // Runs whatever is still pending on the default main context, without blocking, so that
    // nothing is left over for the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Each signal gets a child process of its own, because the hook ends the process it runs in. The
// parent judges by the exit status and by two files: the marker must be gone, and the file written
// by the callback must be there.
TEST(SessionEnd, TerminationSignalsEndTheProcessInOrder) {
    for (int sig : {SIGTERM, SIGHUP}) {
        TempFolder folder("pelsar-session-end");
        ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
        const auto marker = folder.path() / "Pelsar" / "running";
        const auto links = folder.path() / "links-closed";
        std::filesystem::create_directories(marker.parent_path());
        std::ofstream(marker) << "{}";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The callback holds its own copy of the path. The file it writes is how the parent
            // learns that it ran.
            install_session_end_hook(true, [links] { std::ofstream(links) << "closed"; });
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            (void)::write(ready[1], "r", 1);
            g_main_loop_run(loop);
            ::_exit(3);  // the hook never returns to the loop
        }
        char c;
        // The byte is sent after the hook is installed. Without this wait the signal could arrive
        // earlier and kill the child by its default action.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by the signal itself would make this false, so a normal exit with status 0 shows
        // that the hook took over.
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
        EXPECT_FALSE(std::filesystem::exists(marker)) << sig;
        EXPECT_TRUE(std::filesystem::exists(links)) << sig;
    }
}

// With false as the first argument one warning is logged; comparing the whole text rules out any
// further line.
TEST(SessionEnd, WithoutAMainWindowTheHookIsNotInstalled) {
    LogLines log("info");
    install_session_end_hook(false, [] {});
    EXPECT_EQ(log.text(),
              " WARN pelsar_desktop_lib::session_end: oturum kapanışı kancası: "
              "pencere tutamacı alınamadı\n");
}
