// The machine's side for link tests: link-peer run as a child process, its offer file, and the
// JSON event lines it prints.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "link/offer.h"

namespace pelsar::links::testing {

// Returns a connected socket that the caller must close, or -1 when the connection fails.
inline int connect_tcp(const std::string& host, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // The limit holds for each single recv, not for the whole exchange: a reply that keeps coming
    // may take longer than 5 s, while a silent gap of 5 s makes recv fail.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `data`, half-closes, and reads the reply up to the machine's end.
inline std::optional<std::string> echo_tcp(const std::string& host, std::uint16_t port,
                                           const std::string& data) {
    const int fd = connect_tcp(host, port);
    if (fd < 0) return std::nullopt;
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // A failed or timed-out read gives nullopt, even if part of the reply had come. An orderly end
    // without data gives an empty string, so callers can tell the two apart.
    if (n < 0) return std::nullopt;
    return reply;
}

inline std::string random_loopback() {
    std::random_device rd;
    return "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(1 + rd() % 250) + "." +
           std::to_string(1 + rd() % 250);
}

// Owns the child process, the thread that reads its output and a directory for the two offer
// files. The reader adds lines while the test's thread searches them, so both sides take the
// mutex.
class LinkPeer {
  public:
    explicit LinkPeer(std::vector<std::string> extra) {
        // The process id and the counter give each peer its own directory. It is emptied first,
        // since a leftover machine.json would be taken for the new peer's offer.
        dir_ = ::testing::TempDir() + "peer-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter()++) + "/";
        (void)std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str());
        target = random_loopback();
        std::vector<std::string> args = {
            std::string(PELSAR_BINARY_DIR) + "/tools/link-peer/link-peer",
            "run",
            "--local-ip",
            "127.0.0.1",
            "--role",
            "server:" + target,
            "--offer-out",
            dir_ + "machine.json",
            "--peer-offer",
            dir_ + "desktop.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // The pointers refer to the strings in args, which live until execv replaces the
            // process. execv needs the closing null pointer.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end by now, so read returns 0 once the child's end is
        // gone. That is what ends this thread.
        reader_ = std::thread([this, fd = out[0]] {
            // A read can stop in the middle of a line, so the rest waits here for the next one.
            // Reads of "ab\ncd" and "e\n" give the lines "ab" and "cde".
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
        });
    }
    // The child must be gone before the join, because the reader runs until the pipe closes.
    ~LinkPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as already reaped, so the destructor does not signal a process id that
        // may since belong to another process.
        pid_ = -1;
    }

    // Can be called again later, as the file stays in place. On time-out it records a test failure
    // and returns an empty offer.
    link::Offer machine_offer() {
        // The peer renames the whole file into place once it has prepared, which may take long
        // on a busy machine.
        for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < give_up;) {
            std::ifstream in(dir_ + "machine.json");
            std::stringstream s;
            s << in.rdbuf();
            if (!s.str().empty()) return *link::offer_from_json(*json::parse_strict(s.str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "link-peer wrote no offer";
        return {};
    }
    void give(const link::Offer& desktop) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement. The rename then shows the peer a complete file or none.
        std::ofstream(dir_ + "desktop.json.tmp")
            << json::dump_compact(link::offer_to_json(desktop)) << "\n";
        std::rename((dir_ + "desktop.json.tmp").c_str(), (dir_ + "desktop.json").c_str());
    }
    // Waits for a line containing `text`.
    bool saw(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // Searches all lines since the peer started, so a line that came before the call counts at
        // once. With a wait of 0 ms it only checks what has been read so far.
        return changed_.wait_for(lock, wait, [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // Counts lines, not occurrences, and does not wait: output still on its way is missed. Wait
    // with saw() for a later line first.
    int count(const std::string& text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

    std::string target;

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string dir_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace pelsar::links::testing
