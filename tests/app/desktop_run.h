// A program run as a process of its own, watched through its log file and ended by the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "app/test_env.h"

extern char** environ;

namespace pelsar::test {

class DesktopRun {
  public:
    DesktopRun(const TempEnv& env, const std::string& program, std::vector<std::string> args = {})
        : env_(env) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (env.root() / "desktop.out").string();
        const int flags = O_WRONLY | O_CREAT | O_APPEND;
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), flags, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), flags, 0600);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DesktopRun() {
        if (pid_ > 0) end(SIGKILL);
    }
    DesktopRun(const DesktopRun&) = delete;
    DesktopRun& operator=(const DesktopRun&) = delete;

    std::string log() const { return read_file(env_.data_dir() / "pelsar-desktop.log"); }

    // Waits until the log holds `text`; false when the process ended first or 120 s passed
    // (a bound for a broken run only: a loaded machine starts the program slowly).
    bool wait_log(std::string_view text) {
        for (int i = 0; i < 2400; ++i) {
            if (log().find(text) != std::string::npos) return true;
            if (exited()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits up to 120 s for the process to end by itself; its exit code, or -1.
    int wait_exit() {
        for (int i = 0; i < 2400 && !exited(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return exited() ? code_ : -1;
    }
    int end(int signal) {
        if (!exited()) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            code_ = decode(status);
            pid_ = -1;
        }
        return code_;
    }
    std::string output() const { return read_file(env_.root() / "desktop.out"); }

  private:
    static int decode(int status) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = decode(status);
            pid_ = -1;
            return true;
        }
        return false;
    }
    const TempEnv& env_;
    pid_t pid_ = -1;
    int code_ = -1;
};

}  // namespace pelsar::test
