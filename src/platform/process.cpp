/*
 * Runs a child process with posix_spawnp and collects its two output streams through pipes. The
 * parent reads both until they end, and only then reaps the child, so the call blocks until the
 * child has finished. An error is returned when the child cannot be started or waited for; a child
 * that ran and failed is a normal result with a non-zero exit_status.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

extern char** environ;

namespace pelsar::platform {
namespace {

std::string failure(std::string_view program, int err) {
    return std::string(program) + " çalıştırılamadı: " + std::strerror(err);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool open_pipe(Pipe& pipe) {
    int ends[2];
    // Close-on-exec keeps the pipe ends out of programs that other threads start meanwhile.
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    return true;
}

}  // namespace

tl::expected<CommandOutput, std::string> run_hidden_command(std::string_view program,
                                                            const std::vector<std::string>& args) {
    // A string_view need not end in NUL, so a copy is made; argv points into it and into `args`,
    // which both outlive the spawn.
    const std::string prog(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The 16 characters include the "=", so a variable whose name is merely longer is kept.
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    Pipe out, err;
    if (!open_pipe(out) || !open_pipe(err)) {
        return tl::unexpected(failure(program, errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    // Must follow the dup2 actions, which still need the pipe ends it closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error code and does not report through errno.
    if (rc != 0) return tl::unexpected(failure(program, rc));
    // The parent's write ends must go, or the reads below would never see end of file.
    out.write.reset();
    err.write.reset();

    CommandOutput result;
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_streams = 2;
    char buf[8192];
    // Both streams are polled together: reading one to its end first could deadlock with a child
    // blocked on the other's full pipe.
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream stays in the array unused.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(failure(program, errno));
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by signal 9 gives 137.
        result.exit_status = 128 + WTERMSIG(status);
    }
    return result;
}

}  // namespace pelsar::platform
