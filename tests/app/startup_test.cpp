// The program's entry, run as a real process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

#include <csignal>

#include "app/desktop_run.h"
#include "app/startup.h"
#include "gui/x_session.h"
#include "platform/process.h"
#include "test_env.h"

using namespace pelsar;
using ::testing::HasSubstr;

namespace {

const std::string kDesktop = std::string(PELSAR_BINARY_DIR) + "/src/pelsar-desktop";

// Runs the program until it exits, so it suits only the modes that end by themselves. A failed
// launch is recorded with EXPECT because ASSERT cannot be used in a function that returns a value;
// the caller then goes on with an empty output.
platform::CommandOutput desktop(std::vector<std::string> args) {
    auto result = platform::run_hidden_command(kDesktop, args);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : platform::CommandOutput{};
}

// A stand-in for the Windows service tool that records each call; "query" answers as told by
// FAKE_SC_QUERY ("missing": exit 1; "running": RUNNING).
std::filesystem::path install_fake_sc(const test::TempEnv& env, const std::string& query) {
    const auto bin = env.root() / "bin";
    // Each call appends its arguments as one line, so sc.calls keeps the order of the calls. Apart
    // from a query of a running service every call exits with 1, stop and delete included.
    test::write_file(bin / "sc.exe",
                     "#!/bin/sh\necho \"$@\" >> '" + (env.root() / "sc.calls").string() +
                         "'\n"
                         "case \"$1\" in query) " +
                         (query == "running" ? "echo 'STATE : 4 RUNNING'; exit 0" : "exit 1") +
                         ";; *) exit 1;; esac\n");
    // A newly written file has no execute bit, and the PATH lookup could not run it. Its folder
    // then goes first in PATH so that this sc.exe is the one found.
    std::filesystem::permissions(bin / "sc.exe", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    // The file appears with the first call, so its absence proves that the tool was never run.
    return env.root() / "sc.calls";
}

// For runs that stay up while the test watches their log or kills them; desktop() would block
// until the exit.
class DesktopRun : public test::DesktopRun {
  public:
    explicit DesktopRun(const test::TempEnv& env, std::vector<std::string> args = {})
        : test::DesktopRun(env, kDesktop, std::move(args)) {}
};

// A missing file reads as an empty string, so a check that some text is absent also passes when
// nothing was ever queued.
std::string queue_text(const test::TempEnv& env) {
    return test::read_file(env.data_dir() / "pending-reports.json");
}

}  // namespace

TEST(Entry, ReportQueuesOneInstallReport) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Only the argument right after the option becomes the message: "second" is dropped, and with
    // no argument a default text stands in.
    const Case cases[] = {
        {{"--report", "x y"}, "x y"},
        {{"--report"}, "kurulum adımı başarısız"},
        {{"--report", "first", "second"}, "first"},
    };
    for (const auto& c : cases) {
        test::TempEnv env;
        const auto out = desktop(c.args);
        EXPECT_EQ(out.exit_status, 0);
        // The match covers the whole file, so a second report or an extra member fails it. The
        // message is spliced in unescaped: a case with regex characters such as "(" or "." would
        // change the pattern.
        const std::regex golden(
            R"(\[\{"id":"[0-9a-f]{32}-0","kind":"error","code":"install","message":")" + c.message +
            R"(","detail":null,"at":"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z","appVersion":null,"attachLog":false\}\])");
        EXPECT_TRUE(std::regex_match(queue_text(env), golden)) << queue_text(env);
        // No window, no log, no lock in this mode.
        EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "pelsar-desktop.log"));
    }
}

TEST(Entry, ReportIsDeclinedQuietlyWhenReportsAreOff) {
    test::TempEnv env;
    ::setenv("PELSAR_REPORTS", " 0 ", 1);
    // The spaces around the 0 show that the setting is trimmed before it is compared.
    EXPECT_EQ(desktop({"--report", "x"}).exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "pending-reports.json"));
}

TEST(Entry, InstallTunnelServiceDoesNothing) {
    test::TempEnv env;
    const auto calls = install_fake_sc(env, "missing");
    // The first argument picks the mode. The "--report" behind it must not queue anything, which
    // the missing data folder confirms.
    const auto out = desktop({"--install-tunnel-service", "--report"});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_FALSE(std::filesystem::exists(calls));
    EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
}

TEST(Entry, UninstallTunnelServiceOnAMachineWithoutIt) {
    test::TempEnv env;
    const auto calls = install_fake_sc(env, "missing");
    const auto out = desktop({"--uninstall-tunnel-service"});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stdout_text, "eski tünel servisi kaldırıldı\n");
    // Both stops come before the first query, and the deletes come last. A failing query means the
    // service is gone, so one pass with one query for each name ends the wait. The stops and
    // deletes fail here too, yet the run still counts as a success.
    EXPECT_EQ(test::read_file(calls),
              "stop Pelsar\nstop pelsar-tunnel\nquery Pelsar\nquery pelsar-tunnel\n"
              "delete Pelsar\ndelete pelsar-tunnel\n");
}

TEST(Entry, UninstallTunnelServiceWithoutTheServiceTool) {
    test::TempEnv env;
    ::setenv("PATH", env.root().c_str(), 1);
    // PATH now names only the test's own root, which holds no sc.exe, so the tool cannot even be
    // started; the outcome must be the same as for a missing service.
    const auto out = desktop({"--uninstall-tunnel-service"});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stdout_text, "eski tünel servisi kaldırıldı\n");
}

TEST(Entry, UninstallWaitsFortyPassesForAServiceThatNeverStops) {
    test::TempEnv env;
    const auto calls = install_fake_sc(env, "running");
    const auto out = desktop({"--uninstall-tunnel-service"});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stdout_text, "eski tünel servisi kaldırıldı\n");
    const std::string text = test::read_file(calls);
    std::size_t queries = 0;
    for (std::size_t at = text.find("query Pelsar\n"); at != std::string::npos;
         at = text.find("query Pelsar\n", at + 1)) {
        ++queries;
    }
    // Each pass asks about Pelsar, hears RUNNING and leaves the second name unasked, so forty
    // passes make forty queries of the first and none of the second. The deletes follow even
    // though the wait ran out.
    EXPECT_EQ(queries, 40u);
    EXPECT_THAT(text, HasSubstr("delete Pelsar\ndelete pelsar-tunnel\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("query pelsar-tunnel")));
}

TEST(Entry, LookalikeOptionsStartTheApplication) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    // Options match only as whole words in exact case: other capitals, a value attached with "="
    // or a single dash lead to an ordinary start, seen by the window-ready line.
    for (const char* arg : {"--REPORT", "--report=x", "-report", "--install-tunnel-service=1"}) {
        test::TempEnv env;
        ::setenv("PELSAR_REPORTS", "0", 1);
        DesktopRun run(env, {arg});
        EXPECT_TRUE(run.wait_log(" INFO startup: pencere hazır ms=")) << arg << run.output();
        EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "pending-reports.json")) << arg;
    }
}

TEST(Startup, TestCrashInADevelopmentBuildIsReportedAtTheNextStart) {
    if (!test::kDevelopmentBuild) GTEST_SKIP() << test::kNeedsDevelopmentBuild;
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    ::setenv("PELSAR_TEST_CRASH", "  panic \n", 1);
    const auto crashed = desktop({});
    EXPECT_EQ(crashed.exit_status, 101);
    EXPECT_THAT(test::read_file(env.data_dir() / "pelsar-desktop.log"),
                HasSubstr("ERROR pelsar_desktop_lib::logging: PANİK src/app/startup.cpp:"));
    EXPECT_THAT(crashed.stderr_text, HasSubstr("PELSAR_TEST_CRASH: deneme paniği"));
    // This marker outlives the crash, so the next start finds it beside the panic's own report.
    // One crash must still give one report, hence the check below that no unclean_exit joins the
    // queue.
    EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "running"));

    ::unsetenv("PELSAR_TEST_CRASH");
    // The variable has to be gone by now: the child inherits this environment and would panic
    // again before its window is ready.
    DesktopRun next(env);
    ASSERT_TRUE(next.wait_log("pencere hazır")) << next.output();
    const std::string queue = queue_text(env);
    EXPECT_THAT(queue, HasSubstr(R"("kind":"panic","code":"pelsar_desktop_lib::logging")"));
    EXPECT_THAT(queue, HasSubstr(R"("attachLog":true,"context":{"crashed":"1"}})"));
    EXPECT_THAT(queue, ::testing::Not(HasSubstr("unclean_exit")));
}

TEST(Startup, KilledRunIsReportedAsAnUncleanExit) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    {
        DesktopRun first(env);
        ASSERT_TRUE(first.wait_log("pencere hazır")) << first.output();
        // SIGKILL cannot be caught, so the program gets no chance to tidy up after itself. The
        // status has the shell's form: 128 + 9 = 137.
        EXPECT_EQ(first.end(SIGKILL), 128 + SIGKILL);
    }
    // The killed run's own warnings (no tray on this bus) may be queued; no crash is yet.
    EXPECT_THAT(queue_text(env), ::testing::Not(HasSubstr("unclean_exit")));
    DesktopRun second(env);
    ASSERT_TRUE(
        second.wait_log(" WARN pelsar_desktop_lib::reporting: önceki oturum düzgün kapanmamış; "
                        "çökme raporu kuyruğa alındı\n"))
        << second.output();
    // The line is logged under the queue's lock; the file follows it.
    std::string queue;
    // Polls every 25 ms and stops as soon as the report shows. If 30 seconds pass without it, the
    // loop gives up and the expectations below fail with the last text read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.find("unclean_exit") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        queue = queue_text(env);
    }
    EXPECT_THAT(
        queue,
        HasSubstr(
            R"("kind":"unclean_exit","code":"unclean_exit","message":"Önceki oturum düzgün kapanmadı (çökme).")"));
    // Unlike the panic report, whose context ends after "crashed", this one also carries the start
    // time of the session that died.
    EXPECT_THAT(queue,
                HasSubstr(R"("attachLog":true,"context":{"crashed":"1","sessionStartedAt":")"));
    // The detail is the killed run's log tail, scrubbed of the data folder's user name.
    EXPECT_THAT(queue, HasSubstr("pencere hazır"));
}

TEST(Startup, TestCrashValueMustBePanic) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    ::setenv("PELSAR_TEST_CRASH", "panic please", 1);
    // Trimming touches the ends only; a value that merely begins with "panic" must let the window
    // open as usual.
    DesktopRun run(env);
    EXPECT_TRUE(run.wait_log("pencere hazır")) << run.output();
}

TEST(Startup, OnlyDevelopmentBuildsCrashOnRequest) {
    struct Case {
        const char* version;
        const char* value;
        bool crash;
    };
    // A crash takes both a "-dev." version and the exact word once outer whitespace is trimmed.
    // "0.1.69-devel" has no dot after "dev" and is refused, as are a capital letter, a stray
    // non-UTF-8 byte and an unset variable (nullptr).
    const Case cases[] = {
        {"0.1.69-dev.1", "panic", true},
        {"0.1.69-dev.1", " \tpanic\n", true},
        {"0.1.69-dev.1", "Panic", false},
        {"0.1.69-dev.1",
         "\xFF"
         "panic",
         false},
        {"0.1.69-dev.1", nullptr, false},
        {"0.1.69", "panic", false},
        {"0.1.69-devel", "panic", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::wants_test_crash(c.version, c.value), c.crash) << c.version;
    }
}
