// The browser launcher against fake browsers: scripts that exit 0 or 1, keep running, or record
// the arguments and environment they were given; desktop files and a fake xdg-settings.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/browser.h"
#include "account/log_lines.h"

using namespace pelsar;
using namespace pelsar::account;
using pelsar::account::testing::LogLines;
using pelsar::account::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened reads as empty text, which the /proc scan below relies on.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own folder tree: fake programs in bin and desktop files in
// data/applications. The recording scripts write beside themselves through $0, so the tests find
// the results in bin.
class BrowserLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        root_ = folder_.path();
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "data" / "applications");
        script("ok", "exit 0");
        script("fails", "exit 1");
        // Long enough to outlive the launcher's 800 ms wait, short enough for the test to see it
        // end and be reaped.
        script("stays", "sleep 1.5");
        // Writes one argument per line, so the file shows where each argument begins and ends.
        script("records",
               "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/argv\"\n"
               "env > \"$(dirname \"$0\")/env\"");
        script("xdg-open", "echo \"$@\" > \"$(dirname \"$0\")/opened\"");
    }
    // Calling it again with the same name replaces the script.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        const auto path = root_ / "bin" / name;
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The action group with its own Exec comes first, and the real key has spaces around its
    // equals sign. A lookup that takes the first Exec it meets, or expects no spaces, gets the
    // wrong answer.
    void desktop_file(const std::string& id, const std::string& exec) {
        std::ofstream(root_ / "data" / "applications" / id)
            << "[Desktop Action new-window]\nExec=/nowhere --new-window\n\n[Desktop Entry]\n"
               "Name=Browser\nExec = "
            << exec << "\nType=Application\n";
    }
    BrowserSources sources(std::optional<std::string> id,
                           std::vector<std::filesystem::path> installs = {}) {
        BrowserSources s;
        s.default_browser = [id] { return id; };
        // The first folder does not exist, so the search has to carry on to the second.
        s.data_dirs = {root_ / "nothing", root_ / "data"};
        s.opener = (root_ / "bin" / "xdg-open").string();
        s.install_paths = std::move(installs);
        return s;
    }
    std::string bin(const std::string& name) const { return (root_ / "bin" / name).string(); }

    TempFolder folder_{"pelsar-browser"};
    std::filesystem::path root_;
};

// Flattens a candidate into one string for comparison: the command's words joined by spaces, then
// the app prefix, if there is one, in brackets.
std::vector<std::string> programs(const std::vector<LaunchCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
        std::string text;
        for (const auto& part : c.command) text += (text.empty() ? "" : " ") + part;
        if (c.app_prefix) text += " [" + *c.app_prefix + "]";
        out.push_back(text);
    }
    return out;
}

}  // namespace

TEST_F(BrowserLauncher, BuildsTheCandidatesFromTheDefaultBrowserAndTheInstallPaths) {
    // The profile option and %U must not appear in the candidate: only the program is taken from
    // Exec.
    desktop_file("chromium.desktop", "\"" + bin("records") + "\" --profile %U");
    desktop_file("firefox.desktop", bin("ok") + " %u");
    // The middle path is never created, so it has to be dropped from the candidates while the
    // other two keep their order.
    const std::vector<std::filesystem::path> installs{bin("ok"), root_ / "bin" / "missing",
                                                      bin("fails")};
    EXPECT_THAT(programs(browser_candidates(sources("chromium.desktop", installs))),
                ElementsAre(bin("records") + " --window-size=520,700 [--app=]", bin("xdg-open"),
                            bin("ok"), bin("fails")));
    // Not of the Chromium family: the opener first, never app mode.
    EXPECT_THAT(programs(browser_candidates(sources("firefox.desktop", installs))),
                ElementsAre(bin("xdg-open"), bin("ok"), bin("fails")));
    // No answer about the default browser: only the install paths.
    EXPECT_THAT(programs(browser_candidates(sources(std::nullopt, installs))),
                ElementsAre(bin("ok"), bin("fails")));
    // A Chromium-family id whose desktop file names nothing usable adds no app-mode candidate.
    desktop_file("brave-browser.desktop", "\"unclosed --app");
    // The unclosed quote yields no program, and no install paths are passed, which leaves the
    // opener alone.
    EXPECT_THAT(programs(browser_candidates(sources("brave-browser.desktop"))),
                ElementsAre(bin("xdg-open")));
}

TEST_F(BrowserLauncher, ExecNamesAQuotedPathOrABareNameOnThePath) {
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    // Leading blanks, the quotes and the arguments all have to go, leaving the bare path.
    EXPECT_EQ(exec_program("  \"" + bin("ok") + "\" --x"), bin("ok"));
    // PATH holds only the bin folder here, so a bare name can resolve nowhere else.
    EXPECT_EQ(exec_program("records %U"), bin("records"));
    EXPECT_EQ(exec_program("\"\" x"), std::nullopt);
    EXPECT_EQ(exec_program("absent %U"), std::nullopt);
    EXPECT_EQ(exec_program((root_ / "bin").string()), std::nullopt);  // a folder
    ::setenv("PATH", "/usr/bin:/bin", 1);
}

TEST_F(BrowserLauncher, StartsTheFirstCandidateThatStaysOrExitsCleanly) {
    // Captures the log of both launches, for the checks on its lines further down.
    LogLines capture;
    ::setenv("LD_PRELOAD", "", 1);
    ::setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    const std::string url = "https://accounts.google.com/o/oauth2/auth?state=s3cr3t&x=1";
    desktop_file("google-chrome.desktop", "\"" + bin("records") + "\" --flag");
    auto opened = open_with_candidates(browser_candidates(sources("google-chrome.desktop")), url);
    ASSERT_TRUE(opened) << opened.error();
    // True means the browser was opened in app mode; the second launch, whose candidates have no
    // prefix, expects false.
    EXPECT_TRUE(*opened);
    // The prefix and the URL form a single argument, and --flag from the desktop file is gone.
    EXPECT_EQ(read(root_ / "bin" / "argv"), "--window-size=520,700\n--app=" + url + "\n");
    // Both variables are set in this process, so their absence shows that the launcher removed
    // them for the child.
    const std::string env = read(root_ / "bin" / "env");
    EXPECT_THAT(env, Not(HasSubstr("LD_PRELOAD")));
    EXPECT_THAT(env, Not(HasSubstr("LD_LIBRARY_PATH")));
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");

    // Exit 1 fails with its status and the next one is tried; a browser still running after
    // 800 ms counts as opened.
    const auto start = std::chrono::steady_clock::now();
    auto second =
        open_with_candidates({{{bin("fails")}, std::nullopt}, {{bin("stays")}, std::nullopt}}, url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_GE(took, std::chrono::milliseconds(800));
    // The script sleeps 1.5 s, so a shorter time proves that the launcher did not wait for it to
    // end.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("DEBUG pelsar_desktop_lib::auth: açılamadı opener=" + bin("fails") +
                               " error=çıkış exit status: 1\n"));
    EXPECT_THAT(log, HasSubstr(" INFO pelsar_desktop_lib::auth: tarayıcı açıldı opener=" +
                               bin("stays") + " app_mode=false\n"));
    EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));

    // The running one is reaped by the main loop once it ends: no zombie is left. Children of
    // this process by state ("Z" for a zombie); the loop runs until none is left at all.
    const auto children = [](bool zombie) {
        // Counts direct children that are zombies, or those that are not, depending on the
        // argument.
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = read(entry.path() / "stat");
            // The command name stands in parentheses and may itself contain spaces or a
            // parenthesis, so parsing starts after the last one: "12 (a) b) S 7" gives state S and
            // parent 7. For an entry without a stat file the text is empty, rfind gives npos, and
            // npos + 1 wraps to 0, so nothing is parsed or counted.
            std::istringstream fields(stat.substr(stat.rfind(')') + 1));
            std::string state, parent;
            fields >> state >> parent;
            if (parent == std::to_string(::getpid()) && (state == "Z") == zombie) ++n;
        }
        return n;
    };
    // At most 300 rounds of 100 ms, about 30 s, and it stops as soon as no child is left in either
    // state.
    for (int i = 0; i < 300 && children(false) + children(true) > 0; ++i) {
        // FALSE keeps the call from blocking; the inner loop runs whatever is ready, including the
        // handler that reaps the child.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Checked separately, so that a child still running is not mistaken for one that ended without
    // being reaped.
    EXPECT_EQ(children(false), 0) << "the browser never ended";
    EXPECT_EQ(children(true), 0);
}

TEST_F(BrowserLauncher, NamesTheLastFailureOrSaysNoBrowserWasFound) {
    auto none = open_with_candidates({}, "https://x/");
    EXPECT_EQ(none.error(), "tarayıcı bulunamadı");
    auto all = open_with_candidates(
        {{{bin("fails")}, std::nullopt}, {{(root_ / "bin" / "missing").string()}, std::nullopt}},
        "https://x/");
    // The message names the second candidate, not the first one's exit status: the last failure
    // wins.
    EXPECT_EQ(all.error(), "tarayıcı açılamadı (" + (root_ / "bin" / "missing").string() +
                               ": No such file or directory)");
}

TEST_F(BrowserLauncher, AsksXdgSettingsForTheDefaultBrowser) {
    // Answers only the exact query, and with a leading blank and a newline that the result must
    // not contain.
    script("xdg-settings",
           "[ \"$1 $2\" = \"get default-web-browser\" ] && echo ' chromium.desktop'");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv returns.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + saved).c_str(), 1);
    const BrowserSources real = desktop_browser_sources();
    EXPECT_EQ(real.default_browser(), "chromium.desktop");
    // The same BrowserSources object is asked again, so it has to run the program on each call and
    // not keep the first answer. A failing exit gives no browser.
    script("xdg-settings", "exit 2");
    EXPECT_EQ(real.default_browser(), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
    // Pins the length and the first entry of the built-in list; a change to either must be made
    // here too.
    EXPECT_EQ(real.install_paths.size(), 9u);
    EXPECT_EQ(real.install_paths.front(), "/usr/bin/microsoft-edge");
}
