// Closing windows by title on a private X server, with a real EWMH window manager (openbox) and
// with none; the windows come from other processes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/x_session.h"
#include "platform/window_titles.h"

// Last: its macros (None, Bool, Status) would clash with the test framework.
#include <X11/Xlib.h>

extern char** environ;

using namespace pelsar::platform;

namespace {

const std::string kHelper = std::string(PELSAR_BINARY_DIR) + "/tests/platform/title_windows";

class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Waits for one of `wanted` to be written (30 s at most), keeping every line read before it.
    bool read_until(const std::set<std::string>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                const bool done = wanted.count(line) > 0;
                seen_.insert(std::move(line));
                if (done) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool ready() { return read_until({"ready"}) && seen_.erase("ready") > 0; }
    // The lines written up to and including `last` (or 30 s passing without it). Closing
    // requests reach a program in the order they were sent, so a window wrongly closed by an
    // earlier request shows up here as well.
    std::set<std::string> closed_until(const std::string& last) {
        read_until({last});
        return std::exchange(seen_, {});
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::set<std::string> seen_;
};

// Polls the window manager's list of managed windows until it holds `count` (30 s at most).
bool wait_for_client_list(unsigned long count) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom property = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1024, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) == Success)
            held = type != None && items == count;
        if (data) XFree(data);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(d);
    return held;
}

const std::string kTitle = "Giriş — Pelsár";

class CloseByTitle : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST(WindowTitles, ReadsTitlesAsUtf16WithTheLengthLimit) {
    EXPECT_EQ(to_utf16("a😀"), (std::u16string{u'a', 0xD83D, 0xDE00}));
    EXPECT_EQ(readable_title("", true), std::nullopt);
    EXPECT_EQ(readable_title("\xff\xfe", true), std::nullopt);  // not UTF-8: unreadable
    EXPECT_EQ(readable_title("\xe9t\xe9", false), (std::u16string{0xE9, u't', 0xE9}));  // Latin-1
    EXPECT_EQ(readable_title(std::string(600, 'a'), true)->size(), 511u);
    EXPECT_TRUE(match_window_title(readable_title(kTitle, true), to_utf16(kTitle)));
    EXPECT_FALSE(match_window_title(std::nullopt, u""));
}

TEST_P(CloseByTitle, ClosesEveryVisibleWindowWithExactlyThatTitle) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    std::optional<Child> wm;
    if (GetParam()) {
        // Openbox runs its start-up command once it is up; a window mapped earlier, while it
        // is still starting, may never be managed.
        wm.emplace(
            std::vector<std::string>{"openbox", "--sm-disable", "--startup", "echo openbox-up"});
        ASSERT_TRUE(wm->read_until({"openbox-up"})) << "openbox did not start";
    }
    // 511 units with a character outside the BMP (two units), and one unit more.
    const std::string fits = "😀" + std::string(509, 'a');
    const std::string too_long = "😀" + std::string(510, 'b');
    Child first({kHelper, "+" + kTitle, "-" + kTitle, "+giriş — pelsár", "+x" + kTitle,
                 "+" + kTitle + " ", "+" + fits, "+" + too_long});
    Child second({kHelper, "+" + kTitle});
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    // Without a manager a mapped window is viewable at once; openbox lists the seven shown
    // windows once it manages them.
    if (GetParam()) {
        ASSERT_TRUE(wait_for_client_list(7));
    }

    EXPECT_TRUE(close_windows_by_title(kTitle));
    EXPECT_EQ(first.closed_until("closed 0"), (std::set<std::string>{"closed 0"}));
    EXPECT_EQ(second.closed_until("closed 0"), (std::set<std::string>{"closed 0"}));

    EXPECT_TRUE(close_windows_by_title(fits));
    EXPECT_FALSE(close_windows_by_title(too_long));
    EXPECT_FALSE(close_windows_by_title(""));
    EXPECT_FALSE(close_windows_by_title("giriş — Pelsár"));
    EXPECT_EQ(first.closed_until("closed 5"), (std::set<std::string>{"closed 5"}));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CloseByTitle, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Openbox" : "NoManager"; });

TEST(WindowTitles, WithoutADisplayNothingIsClosed) {
    const char* saved = std::getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    ::setenv("DISPLAY", ":9999", 1);
    EXPECT_FALSE(close_windows_by_title(kTitle));
    if (saved)
        ::setenv("DISPLAY", display.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
