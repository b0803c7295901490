// The whole program under a private X server: start-up, the web view, the command surface and
// the orderly exit, with a test page and with the real web UI against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <set>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "gui/x_session.h"

using namespace pelsar;
using ::testing::HasSubstr;

namespace {

const std::string kDesktop = std::string(PELSAR_BINARY_DIR) + "/src/pelsar-desktop";
const std::string kFixture = std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-fixture";

// The fake rental service on the port the development build's API base names.
class FakeService {
  public:
    FakeService() {
        const std::string script =
            std::string(PELSAR_SOURCE_DIR) + "/tools/fake-service/src/main.js";
        std::vector<std::string> args{"node", script, "--port", "3001"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ok_ = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~FakeService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

std::optional<pelsar::testing::XWindowFacts> find_window(std::string_view title) {
    for (int i = 0; i < 100; ++i) {
        for (auto xid : pelsar::testing::top_level_windows()) {
            auto facts = pelsar::testing::inspect_window(xid);
            if (facts.mapped && facts.net_wm_name == title) return facts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Folders and files under `dir` that another user could read or enter.
std::vector<std::string> open_to_others(const std::filesystem::path& dir) {
    std::vector<std::string> open;
    auto check = [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        if ((st.st_mode & 077) != 0 || (S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600))
            open.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
    };
    check(dir);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) check(entry);
    return open;
}

}  // namespace

TEST(Desktop, TestPageUsesTheCommandsExitsAndKeepsItsStorage) {
    // Both talk to the fake service on the development API base.
    if (!test::kDevelopmentBuild) GTEST_SKIP() << test::kNeedsDevelopmentBuild;
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    // What an earlier release left: the page's storage readable by everyone.
    const auto web_data = env.root() / "data" / "com.pelsar.desktop";
    std::filesystem::create_directories(web_data / "webview" / "old");
    test::write_file(web_data / "webview" / "old" / "leftover", "x");
    ::chmod((web_data / "webview").c_str(), 0755);
    ::chmod((web_data / "webview" / "old").c_str(), 0755);
    ::chmod((web_data / "webview" / "old" / "leftover").c_str(), 0644);
    {
        test::DesktopRun first(env, kFixture);
        ASSERT_EQ(first.wait_exit(), 0) << first.output() << first.log();
        const std::string log = first.log();
        SCOPED_TRACE(log);
        EXPECT_THAT(log, HasSubstr(" INFO startup: pencere hazır ms="));
        EXPECT_THAT(log,
                    HasSubstr(R"( INFO ui: monitors [{"width":1280,"height":1024,"refreshHz")"));
        EXPECT_THAT(log, HasSubstr(R"( INFO ui: config {"apiBaseUrl":"http://127.0.0.1:3001"})"));
        EXPECT_THAT(
            log,
            HasSubstr(" INFO ui: refused invalid args `ids` for command `ack_client_reports`: "));
        EXPECT_THAT(log, HasSubstr(" INFO ui: audio null\n"));
        EXPECT_THAT(log, HasSubstr(" INFO ui: refused command stream_set_audio missing required "
                                   "key muted\n"));
        EXPECT_THAT(log, HasSubstr(" WARN navigation: ana pencerenin dış adrese gitmesi engellendi "
                                   "scheme=https host=pay.example.invalid\n"));
        EXPECT_THAT(log,
                    HasSubstr(" INFO ui: external https://pay.example.invalid/checkout?order=1\n"));
        EXPECT_THAT(log, HasSubstr(R"( INFO ui: transfer {"state":"idle","files":0,"done":0,)"
                                   R"("percent":0,"folders":0,"error":null,"direction":"up",)"
                                   R"("offered":0,"offer":0,"serial":0})"));
        EXPECT_THAT(log, HasSubstr(" INFO stream.transfer: pano paylaşımı: kapalı\n"));
        EXPECT_THAT(log, HasSubstr(" INFO ui: clipboard unavailable\n"));
        EXPECT_THAT(log, HasSubstr(" INFO ui: refused invalid args `enabled` for command "
                                   "`stream_set_clipboard_sharing`: "));
        EXPECT_THAT(log, HasSubstr(" INFO ui: stored\n"));
        EXPECT_THAT(log,
                    HasSubstr(" INFO pelsar_desktop_lib: uygulama kapatılıyor (arayüz isteği)\n"));
        EXPECT_THAT(log, HasSubstr(" INFO pelsar_desktop_lib: kapanış hazır ms="));
        EXPECT_THAT(log, ::testing::Not(HasSubstr("kapanış süre sınırını aştı")));
        // An orderly end: the next start finds no crash.
        EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "running"));
        // The page's storage and cache stay the user's own, old and new alike.
        ASSERT_TRUE(std::filesystem::exists(web_data / "webview-cache"));
        std::size_t files = 0;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(web_data / "webview"))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_GT(files, 1u) << "the web view wrote nothing beside the old file";
        EXPECT_EQ(open_to_others(web_data / "webview"), std::vector<std::string>{});
        EXPECT_EQ(open_to_others(web_data / "webview-cache"), std::vector<std::string>{});
    }
    test::DesktopRun second(env, kFixture);
    ASSERT_EQ(second.wait_exit(), 0) << second.output() << second.log();
    EXPECT_THAT(second.log(), HasSubstr(" INFO ui: found kept\n"));
    // The blocked navigations were warnings, so they wait as reports; no run counts as crashed.
    const std::string queue = test::read_file(env.data_dir() / "pending-reports.json");
    EXPECT_THAT(
        queue,
        HasSubstr(
            R"("kind":"error","code":"navigation","message":"ana pencerenin dış adrese gitmesi engellendi")"));
    EXPECT_THAT(queue, ::testing::Not(HasSubstr("unclean_exit")));
}

TEST(Desktop, RealWebUiBootsAgainstTheServiceAndPaints) {
    // Both talk to the fake service on the development API base.
    if (!test::kDevelopmentBuild) GTEST_SKIP() << test::kNeedsDevelopmentBuild;
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    FakeService service;
    ASSERT_TRUE(service.ok());
    test::DesktopRun run(env, kDesktop);
    // The page asked for the API base and handed the service's bootstrap to the native side.
    ASSERT_TRUE(run.wait_log("sunucu keşfi tamamlandı downloads=")) << run.log() << run.output();
    auto window = find_window("Pelsár v" PELSAR_TEST_VERSION);
    ASSERT_TRUE(window) << "no main window with the development title";
    // The page paints when it is ready: the screen is read until it shows the card, or 30 s.
    // The sign-in card's one light element is its button ("Google ile devam et"), drawn on the
    // dark theme; an error page or an unrouted page has no such area.
    pelsar::testing::Screenshot shot;
    std::size_t colours = 0, light = 0;
    for (int i = 0; i < 300 && (colours <= 50 || light <= 5000); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shot = pelsar::testing::grab_screen(window->x, window->y, window->width, window->height);
        colours = std::set<std::uint32_t>(shot.pixels.begin(), shot.pixels.end()).size();
        light = 0;
        for (auto px : shot.pixels) {
            if ((px >> 16 & 255) > 240 && (px >> 8 & 255) > 240 && (px & 255) > 240) ++light;
        }
    }
    EXPECT_GT(colours, 50u) << "the window looks blank";
    EXPECT_GT(light, 5000u) << "no sign-in button on screen";
    if (const char* out = std::getenv("PELSAR_E2E_SHOT")) {
        std::FILE* f = std::fopen(out, "wb");
        std::fprintf(f, "P6\n%d %d\n255\n", shot.width, shot.height);
        for (auto px : shot.pixels) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16),
                                          static_cast<unsigned char>(px >> 8),
                                          static_cast<unsigned char>(px)};
            std::fwrite(rgb, 1, 3, f);
        }
        std::fclose(f);
    }
    EXPECT_THAT(run.log(), ::testing::Not(HasSubstr("ERROR")));
}
