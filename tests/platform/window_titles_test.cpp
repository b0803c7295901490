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
#include <vector>

#include "gui/x_session.h"
#include "platform/window_titles.h"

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
    // Lines written until `wait` passed with nothing new.
    std::vector<std::string> lines(std::chrono::milliseconds wait) {
        pollfd p{out_, POLLIN, 0};
        char buf[512];
        while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            out.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return out;
    }
    bool ready() {
        for (int i = 0; i < 50; ++i) {
            for (const auto& l : lines(std::chrono::milliseconds(100)))
                if (l == "ready") return true;
        }
        return false;
    }
    std::set<std::string> closed(std::chrono::milliseconds wait = std::chrono::milliseconds(800)) {
        std::set<std::string> out;
        for (const auto& l : lines(wait)) out.insert(l);
        return out;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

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
        wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    // 511 units with a character outside the BMP (two units), and one unit more.
    const std::string fits = "😀" + std::string(509, 'a');
    const std::string too_long = "😀" + std::string(510, 'b');
    Child first({kHelper, "+" + kTitle, "-" + kTitle, "+giriş — pelsár", "+x" + kTitle,
                 "+" + kTitle + " ", "+" + fits, "+" + too_long});
    Child second({kHelper, "+" + kTitle});
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam() ? 800 : 100));

    EXPECT_TRUE(close_windows_by_title(kTitle));
    EXPECT_EQ(first.closed(), (std::set<std::string>{"closed 0"}));
    EXPECT_EQ(second.closed(), (std::set<std::string>{"closed 0"}));

    EXPECT_TRUE(close_windows_by_title(fits));
    EXPECT_FALSE(close_windows_by_title(too_long));
    EXPECT_FALSE(close_windows_by_title(""));
    EXPECT_FALSE(close_windows_by_title("giriş — Pelsár"));
    EXPECT_EQ(first.closed(), (std::set<std::string>{"closed 5"}));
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
