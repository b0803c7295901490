// The web UI, the fake page interface it is tested against and the program agree on the commands:
// a page calls every command the web UI's bridge names and the fake serves (both lists read from
// their sources at build time) through the real page interface, and each answer must be found and
// have the shape the fake gives for the same call. The window's destroy, which ends the program,
// ends a second run of the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "gui/x_session.h"

using namespace pelsar;
using ::testing::HasSubstr;

namespace {

const std::string kPage = std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-agreement";
const std::string kCommands =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/agreement-dist/commands.js";
const std::string kAgreement = std::string(PELSAR_SOURCE_DIR) + "/tests/e2e/agreement";

// The page's "answer <command> <outcome>" lines, one "<command> <outcome>" line each.
std::string answers_of(const std::string& log) {
    constexpr std::string_view kMark = " INFO ui: answer ";
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kMark);
        if (at != std::string::npos) out += line.substr(at + kMark.size()) + "\n";
    }
    return out;
}

struct Ran {
    int status = -1;
    std::string output;
};

Ran run_node(const std::string& command) {
    Ran ran;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        ran.output.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace

TEST(CommandAgreement, EveryCommandTheWebUiOrTheFakeKnowsAnswersInTheFakesShape) {
    // The bootstrap call names the development API base.
    if (!test::kDevelopmentBuild) GTEST_SKIP() << test::kNeedsDevelopmentBuild;
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    // Nothing leaves the machine: the link offers loopback only and asks no STUN server, and no
    // update check goes out.
    ::setenv("PELSAR_LINK_PROBE", "127.0.0.1", 1);
    ::setenv("PELSAR_LINK_STUN", "", 1);
    ::setenv("PELSAR_UPDATE_CHECK", "0", 1);
    // No session bus: the session value goes to the private file, where a keyring would wait
    // for a user to unlock it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (env.root() / "no-bus").string()).c_str(),
             1);
    test::DesktopRun run(env, kPage);
    const int code = run.wait_exit();
    const std::string log = run.log();
    ASSERT_EQ(code, 0) << run.output() << log;
    ASSERT_THAT(log, HasSubstr(" INFO ui: answered all\n")) << log;

    // The second run closes the window, as the web UI does when it quits: the program ends.
    {
        test::DesktopRun second(env, kPage);
        ASSERT_EQ(second.wait_exit(), 0) << second.output() << second.log();
        EXPECT_THAT(second.log(), HasSubstr(" INFO ui: closing the window\n"));
        // The shell answers the call before the window goes, so the page may still log that
        // answer on a busy machine; it must never be a refusal.
        EXPECT_THAT(second.log(),
                    ::testing::Not(HasSubstr(" INFO ui: answer window.destroy 0 {\"error\"")));
    }

    const auto answers = env.root() / "answers.txt";
    test::write_file(answers, answers_of(log));
    const Ran compared = run_node("node " + kAgreement + "/compare.mjs " + PELSAR_SOURCE_DIR +
                                  "/ui " + kCommands + " " + answers.string());
    EXPECT_EQ(compared.status, 0) << compared.output;
    EXPECT_THAT(compared.output, HasSubstr(" commands checked, 0 disagree"));
}
