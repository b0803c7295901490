// The tray of the whole program under a private X server and session bus, seen from a fake
// notification area: registration, the item's properties, the menu the page pushes, clicks and
// the quit handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "base/json.h"
#include "context/app_context.h"
#include "gui/x_session.h"

using namespace pelsar;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The program under test comes from the build tree and the helper script from the source tree, so
// these tests need both in place on the machine that runs them.
const std::string kTrayFixture =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-tray-fixture";
const std::string kHostTool =
    std::string(PELSAR_SOURCE_DIR) + "/tools/fake-tray-host/fake_tray_host.py";

// Single quotes keep the shell from interpreting anything inside them. A quote within the argument
// closes the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The tool's standard output; empty when it failed.
std::string host_tool(std::vector<std::string> args) {
    // popen hands one string to the shell, so the script path and each argument are quoted
    // separately. Labels and ids can then hold spaces or quotes.
    std::string command = "/usr/bin/python3 " + quoted(kHostTool);
    for (const auto& a : args) command += " " + quoted(a);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the script and returns its wait status, which is 0 after a normal exit with
    // code 0. Output already read from a failing run is dropped, so callers never parse half a
    // JSON document.
    return ::pclose(pipe) == 0 ? out : std::string();
}

// Keeps the helper script running in its watcher mode for as long as the object lives. The two
// sides talk through files: the script's `.ready` file tells that it is up, and the registration
// text appears in `file_`. A test builds this before the program, which otherwise finds no watcher
// at start and leaves its tray inactive.
class FakeWatcher {
  public:
    explicit FakeWatcher(std::filesystem::path file) : file_(std::move(file)) {
        std::vector<std::string> args{"/usr/bin/python3", kHostTool, "watcher", file_.string()};
        // argv holds pointers into the strings of `args`, so that vector has to stay unchanged
        // until the spawn returns. The closing null pointer marks the end of the list for
        // posix_spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ok_ = posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) == 0;
        // Polls 200 times at 50 ms, about 10 s, and not at all after a failed spawn. Running out
        // of time is not reported here; the test learns it from ready(), which looks for the file
        // again.
        for (int i = 0; ok_ && i < 200 && !std::filesystem::exists(file_.string() + ".ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FakeWatcher() {
        // Without this guard a pid_ still at -1 would make kill signal every process the user may
        // signal. The waitpid after it reaps the child, so no zombie outlives the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ok_ && std::filesystem::exists(file_.string() + ".ready"); }
    // The service name of the first registration, once it came.
    std::string service() const {
        // The name counts as complete once the space after it is there, so a partly written name
        // is not returned. After about 10 s without one the result is empty, and the caller's
        // check on the name fails.
        for (int i = 0; i < 200; ++i) {
            const std::string text = test::read_file(file_);
            if (auto space = text.find(' '); space != std::string::npos)
                return text.substr(0, space);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

  private:
    std::filesystem::path file_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// One menu item as the tests compare it. Its state is folded into the text, so a single
// ElementsAre covers labels, order, separators and disabled items, while `id` is kept for
// clicking.
struct Entry {
    int id;
    std::string
        text;  // "label" for an enabled item, "(label)" for a disabled one, "--" a separator
};

// Keeps the order of the script's JSON array. A failed script run gives an empty list, which fails
// the comparisons with an expected menu.
std::vector<Entry> read_menu(const std::string& service) {
    std::vector<Entry> out;
    const std::string text = host_tool({"menu", service});
    if (text.empty()) return out;
    for (const auto& e : json::Value::parse(text)) {
        std::string shown = e["label"].get<std::string>();
        // Separators are decided first, so their enabled flag is never consulted and they cannot
        // show up in parentheses.
        if (e["type"] == "separator")
            shown = "--";
        else if (!e["enabled"].get<bool>())
            shown = "(" + shown + ")";
        out.push_back({e["id"].get<int>(), shown});
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Entry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.text);
    return out;
}

// Matches the shown text, so a disabled item would have to be asked for with its parentheses. The
// first match wins, and -1 means there is none.
int id_of(const std::vector<Entry>& menu, const std::string& text) {
    for (const auto& e : menu) {
        if (e.text == text) return e.id;
    }
    return -1;
}

std::string tooltip_title(const std::string& service) {
    const std::string text = host_tool({"props", service});
    if (text.empty()) return "<none>";
    return json::Value::parse(text)["ToolTip"][2].get<std::string>();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
        ++n;
    return n;
}

}  // namespace

// Plays the notification area against one running program, step by step. The page pushes its menus
// asynchronously, so each step waits for the page's "synced" line before reading the menu again;
// reading earlier could return the previous one.
TEST(Tray, RegistersShowsThePushedMenusAndHandlesTheQuitHandshake) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    FakeWatcher watcher(env.root() / "registered");
    ASSERT_TRUE(watcher.ready());
    ::setenv("PELSAR_DECORATIONS", "0", 1);
    // The variable is set just around this construction, so later starts from the same test
    // process do not inherit it.
    test::DesktopRun run(env, kTrayFixture);
    ::unsetenv("PELSAR_DECORATIONS");
    ASSERT_TRUE(run.wait_log("INFO ui: active true")) << run.log() << run.output();
    EXPECT_THAT(run.log(), HasSubstr(" INFO pelsar_desktop_lib::tray: sistem tepsisi kuruldu\n"));
    const std::string service = watcher.service();
    ASSERT_THAT(service, HasSubstr("org.kde.StatusNotifierItem-"));

    // Malformed arguments are refused by the command layer.
    const std::string log = run.log();
    EXPECT_THAT(log, HasSubstr("refused invalid args `leases` for command `tray_sync`: invalid "
                               "type: string \"x\", expected a sequence\n"));
    EXPECT_THAT(log, HasSubstr("refused invalid args `leases` for command `tray_sync`: invalid "
                               "type: integer `7`, expected a string\n"));
    EXPECT_THAT(log, HasSubstr("refused invalid args `leases` for command `tray_sync`: missing "
                               "field `machineId`\n"));
    EXPECT_THAT(log, HasSubstr("refused invalid args `labels` for command `tray_sync`: missing "
                               "field `quit`\n"));
    EXPECT_THAT(log, HasSubstr("refused invalid args `labels` for command `tray_sync`: invalid "
                               "type: integer `3`, expected a string\n"));
    EXPECT_THAT(log, Not(HasSubstr("accepted")));

    // The item as the notification area reads it.
    const auto props = json::Value::parse(host_tool({"props", service}));
    // False tells the notification area that a left click activates the item instead of opening
    // its menu, which the "activate" steps below rely on.
    EXPECT_EQ(props["ItemIsMenu"], false);
    EXPECT_EQ(props["Menu"], "/MenuBar");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["ToolTip"][2], "");
    const context::Icon icon = context::default_window_icon();
    ASSERT_EQ(props["IconPixmap"].size(), 1u);
    EXPECT_EQ(props["IconPixmap"][0][0], icon.width);
    EXPECT_EQ(props["IconPixmap"][0][1], icon.height);
    // The icon is stored as RGBA while the tray protocol carries ARGB bytes, so alpha moves to the
    // front: a pixel 10, 20, 30, 255 is expected as 255, 10, 20, 30.
    std::vector<int> argb;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        argb.insert(argb.end(),
                    {icon.rgba[i + 3], icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
    }
    EXPECT_EQ(props["IconPixmap"][0][2].get<std::vector<int>>(), argb);

    const std::string badge = "(Pelsár v" PELSAR_TEST_VERSION ")";
    EXPECT_THAT(texts(read_menu(service)),
                ::testing::ElementsAre(badge, "--", "Uygulamayı aç", "Çıkış"));

    // A left click shows the window; the page then pushes two leases.
    host_tool({"activate", service});
    ASSERT_TRUE(run.wait_log("INFO ui: synced 0 null\n")) << run.log();
    // Kept after the menu is replaced: the id of "Makine 1" is clicked later as a stale one.
    auto leases = read_menu(service);
    EXPECT_THAT(texts(leases),
                ::testing::ElementsAre(badge, "--", "Makine 1", "Makine 2", "--", "Aç", "Çık"));
    EXPECT_EQ(tooltip_title(service), "2 kiralama");

    // A lease item shows the window first, then names exactly its machine.
    host_tool({"click", service, std::to_string(id_of(leases, "Makine 2"))});
    ASSERT_TRUE(run.wait_log("INFO ui: synced 1 null\n")) << run.log();
    // The page receives the machine's id, not its label, and the space, slash and non-ASCII letter
    // in it must arrive intact.
    ASSERT_TRUE(run.wait_log("INFO ui: open \"m 2/ä\"\n")) << run.log();
    // Searching from "synced 0" skips a "shown" line logged before it by the first activation. If
    // the lease click logged none, find returns npos, the largest value, and the comparison fails.
    EXPECT_LT(run.log().find("INFO ui: shown\n", run.log().find("synced 0")),
              run.log().find("INFO ui: open "));
    auto empty = read_menu(service);
    EXPECT_THAT(texts(empty), ::testing::ElementsAre(badge, "--", "(Kiralama yok)", "--", "Aç",
                                                     "Günlükleri gönder", "Çık"));
    EXPECT_EQ(tooltip_title(service), "boş");

    // Send-logs does not show the window; an item of a replaced menu does nothing.
    host_tool({"click", service, std::to_string(id_of(empty, "Günlükleri gönder"))});
    host_tool({"click", service, std::to_string(id_of(leases, "Makine 1"))});
    ASSERT_TRUE(run.wait_log("INFO ui: send-logs\n")) << run.log();
    // Something that must not happen cannot be waited for, so the stale click gets half a second
    // to show an effect. The two "shown" lines come from the activation and the "Makine 2" click.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count(run.log(), "INFO ui: shown\n"), 2u);
    EXPECT_THAT(run.log(), Not(HasSubstr("open \"m-1\"")));

    host_tool({"activate", service});
    ASSERT_TRUE(run.wait_log("INFO ui: synced 2 null\n")) << run.log();
    auto plain = read_menu(service);
    EXPECT_THAT(texts(plain), ::testing::ElementsAre(badge, "--", "Aç", "Çık"));
    EXPECT_EQ(tooltip_title(service), "");

    // The first quit is acknowledged: the program stays.
    host_tool({"click", service, std::to_string(id_of(plain, "Çık"))});
    ASSERT_TRUE(run.wait_log("INFO ui: quit 1\n")) << run.log();
    // Longer than the 6 s after which an unacknowledged quit ends the program, so a limit still
    // running would have struck by now. The fourth "shown" line below belongs to this quit click,
    // the third to the activation before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_THAT(run.log(), Not(HasSubstr("arayüz kapanışı tamamlamadı")));
    EXPECT_EQ(count(run.log(), "INFO ui: shown\n"), 4u);

    // The second is not (the earlier acknowledgement does not cover it): 6 s later it ends.
    host_tool({"click", service, std::to_string(id_of(plain, "Çık"))});
    // Taken after the click script has returned, so a little of the 6 s may already be gone. The
    // bounds of 5.5 and 9 s leave room for that and for the exit itself.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.wait_log("INFO ui: quit 2\n")) << run.log();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked);
    EXPECT_GT(seconds.count(), 5.5);
    EXPECT_LT(seconds.count(), 9.0);
    EXPECT_THAT(run.log(), HasSubstr(" WARN pelsar_desktop_lib::tray: arayüz kapanışı "
                                     "tamamlamadı; süreç kapatılıyor\n"));
    // The marker exists while the program runs; its absence shows that even this forced ending was
    // an orderly one.
    EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "running"));
}

TEST(Tray, WithoutAWatcherTheTrayStaysInactiveAndTheAccountCommandsAnswer) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    // A Secret Service on the test's bus: a login keyring unlocked from standard input.
    ASSERT_EQ(std::system("echo -n test | gnome-keyring-daemon --login >/dev/null 2>&1 && "
                          "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1"),
              0);
    test::TempEnv env;
    test::DesktopRun run(env, kTrayFixture);
    // The answers below are checked in one copy of the log, so it is taken after this line has
    // arrived.
    ASSERT_TRUE(run.wait_log("INFO ui: oauth_finish null\n")) << run.log() << run.output();
    const std::string log = run.log();
    EXPECT_THAT(log, HasSubstr(" WARN pelsar_desktop_lib::tray: sistem tepsisi kurulamadı "
                               "error="));
    EXPECT_THAT(log, HasSubstr("INFO ui: active false\n"));
    // Every account command is served; the session value is never logged natively.
    const std::string expected[] = {
        "INFO ui: session_get null\n",
        "INFO ui: session_set null\n",
        "INFO ui: session_get \"oturum ✓ değeri\\n\"\n",
        "INFO ui: session_clear null\n",
        "INFO ui: session_get null\n",
        "INFO ui: session_set refused command session_set missing required key value\n",
        "INFO ui: oauth_open refused beklenmeyen giriş adresi\n",
        "INFO ui: oauth_open refused beklenmeyen giriş adresi\n",
        "INFO ui: open_payment_page refused beklenmeyen ödeme adresi\n",
        "INFO ui: open_payment_page refused beklenmeyen ödeme adresi\n",
        // A source build has no package kind: no check, so nothing is pending.
        "INFO ui: update_check null\n",
        "INFO ui: update_install refused kurulacak güncelleme yok\n",
    };
    // Each search starts behind the previous match, which checks the order and makes repeated
    // lines, such as the two "session_get null", occur twice. A missing line leaves the position
    // alone, so the lines after it are still checked.
    std::size_t at = 0;
    for (const auto& line : expected) {
        const auto found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_THAT(log, Not(HasSubstr("not found")));
    EXPECT_THAT(log, Not(HasSubstr("INFO ui: progress")));
    EXPECT_FALSE(
        std::filesystem::exists(x.home() / "data" / "com.pelsar.desktop" / "session.json"));
    // oauth_finish brought the window forward; a second start does it again. The pushes are
    // answered null and change nothing.
    ASSERT_TRUE(run.wait_log("INFO ui: synced 0 null\n")) << run.log();
    // The second process exits with 0 while the first keeps running and logs the next sync, so the
    // request to show the window reached the first one.
    test::DesktopRun second(env, kTrayFixture);
    EXPECT_EQ(second.wait_exit(), 0);
    ASSERT_TRUE(run.wait_log("INFO ui: synced 1 null\n")) << run.log();
    EXPECT_THAT(run.log(), Not(HasSubstr("tepsi menüsü")));
}

// The three rounds share one environment, so the second and third start on what the previous
// ending left behind. That is what gives the final check on the report queue its meaning.
TEST(SessionEnd, TerminationSignalsLeaveInOrder) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    std::size_t runs = 0;
    for (int sig : {SIGTERM, SIGHUP, SIGTERM}) {
        test::DesktopRun run(env, kTrayFixture);
        ++runs;  // the log file is shared by the runs: wait for this run's line
        // Waits up to 30 s. The text stops before true or false, so the tray's state does not
        // matter; the third round needs three such lines.
        for (int i = 0; i < 600 && count(run.log(), "INFO ui: active") < runs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(count(run.log(), "INFO ui: active"), runs) << run.log() << run.output();
        ASSERT_TRUE(std::filesystem::exists(env.data_dir() / "running"));
        // An exit code of 0 means the program handled the signal itself, since the default action
        // would have killed it. The marker checked before and after has to go with it.
        EXPECT_EQ(run.end(sig), 0) << sig << run.log();
        EXPECT_EQ(count(run.log(),
                        " INFO pelsar_desktop_lib::session_end: Windows oturumu "
                        "kapanıyor — uygulama temiz kapanıyor\n"),
                  runs);
        EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "running")) << sig;
    }
    // No ending counted as a crash at the start after it.
    EXPECT_THAT(test::read_file(env.data_dir() / "pending-reports.json"),
                Not(HasSubstr("unclean_exit")));
}
