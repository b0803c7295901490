/*
 * Checks the single-instance lock across real processes: a second start wakes the owner and quits,
 * a killed owner is replaced at once, and open folder permissions lead to running without the
 * lock. Each test creates its TempEnv before acquiring, and spawned programs inherit this
 * process's environment. The owner's result carries a signal that a ShowSignalListener waits on in
 * its own thread, so tests poll an atomic counter to see when the window would be shown.
 */
#include "app/instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <atomic>
#include <csignal>
#include <thread>

#include "base/log.h"
#include "base/thread_names.h"
#include "test_env.h"

extern char** environ;

using namespace pelsar;
using namespace std::chrono_literals;

namespace {

// Events can arrive from the listener's thread while the test thread searches, so both sides take
// the mutex.
struct Lines : log::Layer {
    std::mutex mutex;
    std::vector<std::string> messages;
    void on_event(const log::Event& e) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(e.message);
    }
    bool has(std::string_view text) {
        std::lock_guard lock(mutex);
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }
};

// Starts a program with the current environment and returns its pid, which the caller must reap
// with wait_exit. With stdout_fd given, the child's standard output goes into a pipe and the
// caller owns the read end, to be closed when done.
pid_t spawn(const std::string& program, std::vector<std::string> args, int* stdout_fd = nullptr) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2];
    if (stdout_fd) {
        EXPECT_EQ(::pipe(fds), 0);
        // The write end becomes the child's standard output, and the read end is closed there
        // because only the parent reads.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_fd) {
        ::close(fds[1]);
        *stdout_fd = fds[0];
    }
    return pid;
}

// Blocks until the child ends and reaps it. A signal death is reported as 128 plus the signal
// number, so SIGKILL (9) gives 137, as shells do.
int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Until the listener has shown the window, or 30 s passed.
void wait_shown(const std::atomic<int>& shown) {
    // The steady clock keeps the limit unaffected by changes of the system time. Running out of
    // time is not reported here; callers check the counter.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shown == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
}

const std::string kDesktop = std::string(PELSAR_BINARY_DIR) + "/src/pelsar-desktop";
const std::string kHolder = std::string(PELSAR_BINARY_DIR) + "/tests/app/instance_holder";

}  // namespace

TEST(SingleInstance, SecondStartSignalsTheOwnerAndQuits) {
    test::TempEnv env;
    auto lines = std::make_shared<Lines>();
    log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {lines});
    auto first = app::acquire_single_instance();
    ASSERT_TRUE(std::holds_alternative<app::OwnerWithShowEvent>(first));
    std::atomic<int> shown{0};
    {
        app::ShowSignalListener listener(std::get<app::OwnerWithShowEvent>(first).signal,
                                         [&] { ++shown; });
        ::setenv("PELSAR_REPORTS", "0", 1);
        // The child must find the lock taken, so it starts while the first result is still alive
        // and a listener is running.
        const pid_t second = spawn(kDesktop, {});
        EXPECT_EQ(wait_exit(second), 0);
        // The second process can end before the listener thread has handled its signal, so its
        // exit alone does not prove that the window was shown.
        wait_shown(shown);
        EXPECT_EQ(shown.load(), 1);
        EXPECT_TRUE(lines->has("ikinci örnek engellendi; pencere öne alınıyor"));
    }
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    EXPECT_NE(log_text.find(" INFO pelsar_desktop_lib: günlük dosyası: "), std::string::npos);
    EXPECT_NE(
        log_text.find(" INFO pelsar_desktop_lib: uygulama zaten çalışıyor; bu örnek açılmıyor\n"),
        std::string::npos);
    // The second start never got as far as the crash bookkeeping.
    EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "running"));
}

TEST(SingleInstance, KilledOwnerIsTakenOverAtOnce) {
    test::TempEnv env;
    int out = -1;
    const pid_t holder = spawn(kHolder, {}, &out);
    char buf[8] = {};
    // The read blocks until the holder reports the lock, so the kill cannot come too early. At
    // most 7 of the 8 bytes are filled, which leaves the terminator for the string comparison.
    ASSERT_GT(::read(out, buf, sizeof buf - 1), 0);
    ASSERT_STREQ(buf, "owner\n");
    ::kill(holder, SIGKILL);
    // Reaping the holder first makes sure it is dead before the clock starts.
    EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
    const auto started = std::chrono::steady_clock::now();
    auto next = app::acquire_single_instance();
    EXPECT_TRUE(std::holds_alternative<app::OwnerWithShowEvent>(next));
    // A dead owner never makes the next start sit out the 8 s shutdown wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    ::close(out);
}

TEST(SingleInstance, BurstOfSignalsCollapses) {
    test::TempEnv env;
    auto first = app::acquire_single_instance();
    ASSERT_TRUE(std::holds_alternative<app::OwnerWithShowEvent>(first));
    auto signal = std::get<app::OwnerWithShowEvent>(first).signal;
    const auto path = env.root() / "runtime" / "pelsar" / "show.sock";
    // All five go out before a listener exists, so they are pending together when it starts and
    // must lead to one call of the callback.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::ShowSignal::send(path));
    std::atomic<int> shown{0};
    {
        app::ShowSignalListener listener(signal, [&] { ++shown; });
        wait_shown(shown);
        std::this_thread::sleep_for(100ms);  // nothing more comes of the burst
    }
    EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, TheListenerRunsOnANamedThreadItsEndJoins) {
    test::TempEnv env;
    auto first = app::acquire_single_instance();
    ASSERT_TRUE(std::holds_alternative<app::OwnerWithShowEvent>(first));
    {
        app::ShowSignalListener listener(std::get<app::OwnerWithShowEvent>(first).signal, [] {});
        // The thread must already carry its name when the constructor returns, as nothing waits
        // here.
        EXPECT_EQ(pelsar::testing::threads_named("show-listener"), 1);
    }
    // The closing brace destroyed the listener. A count of 0 right after it holds only if the
    // destructor joined the thread.
    EXPECT_EQ(pelsar::testing::threads_named("show-listener"), 0);
}

TEST(SingleInstance, ForeignRuntimeFolderIsRefused) {
    test::TempEnv env;
    auto lines = std::make_shared<Lines>();
    log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {lines});
    // A group- or world-accessible folder is not ours to trust: run without the lock.
    std::filesystem::permissions(env.root() / "runtime", std::filesystem::perms::all);
    // The per-user folder under /tmp, such as /tmp/pelsar-1000, is opened up too, so neither place
    // is private. It lies outside the TempEnv, so its mode goes back to owner-only before the
    // checks.
    const std::string tmp_dir = "/tmp/pelsar-" + std::to_string(::getuid());
    std::filesystem::create_directories(tmp_dir);
    std::filesystem::permissions(tmp_dir, std::filesystem::perms::all);
    auto result = app::acquire_single_instance();
    std::filesystem::permissions(tmp_dir, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::holds_alternative<app::NoLock>(result));
    EXPECT_TRUE(lines->has("tek örnek kilidi kurulamadı"));
}
