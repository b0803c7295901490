// The host cursor channel against a scripted agent of the test's own on a loopback address of
// its own (port 47987, never on 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stream/generations.h"
#include "stream/host_cursor.h"
#include "stream/input_capture.h"
#include "tessaline-common/host/log_capture.h"

using namespace pelsar;
using namespace pelsar::stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Listens on address:47987 and hands each accepted connection to the script.
class ScriptedAgent {
  public:
    explicit ScriptedAgent(const char* address) : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the bind succeed while connections of an earlier run on this address are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kHostCursorPort);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // A failure is kept for ok(), which a test asserts before it goes on.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~ScriptedAgent() { ::close(fd_); }
    bool ok() const { return ok_; }
    // The next connection, or -1 after `ms`.
    int accept(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    static void send(int fd, std::string_view bytes) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // True once the peer closed its end.
    static bool closed_by_peer(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        // Zero means an orderly close; a received byte or an error gives false.
        return ::recv(fd, &c, 1, 0) == 0;
    }

  private:
    const char* address_;
    int fd_ = -1;
    bool ok_ = false;
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
}

int count(const LogCapture& log, std::string_view prefix) {
    int n = 0;
    for (const auto& e : log.events())
        if (e.message.starts_with(prefix)) ++n;
    return n;
}

// The channel's thread for one stream, retired by the test.
struct Channel {
    // The generation is advanced before the thread starts, and the thread gets its own copy. This
    // relies on `generation` being declared before `thread`.
    explicit Channel(const std::string& host)
        : generation(advance_host_cursor_generation()),
          thread([host, g = generation] { host_cursor_loop(host, g); }) {}
    // After stop() the thread is no longer joinable and nothing is left to do. Otherwise it must
    // be joined here, since destroying a joinable std::thread terminates the program.
    ~Channel() {
        if (thread.joinable()) {
            advance_host_cursor_generation();
            thread.join();
        }
    }
    // Advances the generation and returns how long the thread took to end.
    std::chrono::milliseconds stop() {
        const auto start = Clock::now();
        advance_host_cursor_generation();
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::uint64_t generation;
    std::thread thread;
};

}  // namespace

TEST(HostCursor, LinesTrimmedAudioOnceCloseMakesVisibleAndReconnects) {
    LogCapture log;
    ScriptedAgent agent("127.0.87.1");
    ASSERT_TRUE(agent.ok());
    // Both values are global, so they are set to a known start; the waits below then see changes
    // made by the agent's lines.
    set_host_cursor_visible(true);
    set_host_audio_presence(HostAudioPresence::Unknown);
    // Declared after the agent, so its thread is joined before the listening socket closes.
    Channel channel("127.0.87.1");
    int c = agent.accept();
    ASSERT_GE(c, 0);
    // Covers leading spaces and a CR around a known word, an unknown line that must be skipped,
    // and a repeated audio line that must be logged once.
    ScriptedAgent::send(c, "   hidden\r\nsomething else\naudio ok\naudio ok\n");
    EXPECT_TRUE(wait_for([] { return host_cursor_hidden(); }));
    EXPECT_TRUE(wait_for([] { return host_audio_presence() == HostAudioPresence::Present; }));
    EXPECT_EQ(count(log, "makinenin ses çıkışı: var"), 1);
    EXPECT_TRUE(log.has_message("makinedeki imleç: gizli — fare hareket olarak gider"));
    // Taken before the close, so the check below measures the whole pause until the reconnect, at
    // least 2900 ms.
    const auto closed = Clock::now();
    ::close(c);
    EXPECT_TRUE(wait_for([] { return !host_cursor_hidden(); }));
    c = agent.accept(6000);
    ASSERT_GE(c, 0);
    EXPECT_GE(Clock::now() - closed, 2900ms);
    EXPECT_TRUE(
        wait_for([&] { return count(log, "makinenin imleç bildirimine bağlanıldı") == 2; }));
    // While it waits for a line, a stop ends the thread within 500 ms.
    EXPECT_LE(channel.stop(), 700ms);
    ::close(c);
}

TEST(HostCursor, NobodyListeningLogsOncePerStreamAndStopsQuickly) {
    LogCapture log;
    Channel channel("127.0.87.2");
    std::this_thread::sleep_for(3500ms);  // a second attempt has been made
    EXPECT_EQ(count(log, "makinenin imleç bildirimi yok ("), 1);
    // Between attempts a stop ends the thread within 100 ms.
    EXPECT_LE(channel.stop(), 250ms);
    // A new stream logs the message again, which brings the total to two.
    Channel next("127.0.87.2");
    EXPECT_TRUE(wait_for([&] { return count(log, "makinenin imleç bildirimi yok (") == 2; }));
}

TEST(HostCursor, EndlessOrInvalidLinesCloseTheConnection) {
    ScriptedAgent agent("127.0.87.3");
    ASSERT_TRUE(agent.ok());
    Channel channel("127.0.87.3");
    int c = agent.accept();
    ASSERT_GE(c, 0);
    // Hidden first, so that the later check proves the close made the cursor visible again.
    ScriptedAgent::send(c, "hidden\n");
    EXPECT_TRUE(wait_for([] { return host_cursor_hidden(); }));
    // Has no newline and runs 100 bytes past the limit, so the channel must give up without ever
    // seeing a line end.
    ScriptedAgent::send(c, std::string(kHostCursorMaxLine + 100, 'x'));
    EXPECT_TRUE(ScriptedAgent::closed_by_peer(c, 3000));
    // Checked without a wait: the cursor has to be visible by the time the peer sees the close.
    EXPECT_FALSE(host_cursor_hidden());
    ::close(c);
    c = agent.accept(6000);
    ASSERT_GE(c, 0);
    // The bytes 0xFF and 0xFE never occur in UTF-8, so the line must be refused as a whole and the
    // word after them must not hide the cursor.
    ScriptedAgent::send(c, "\xff\xfe hidden\n");
    EXPECT_TRUE(ScriptedAgent::closed_by_peer(c, 3000));
    EXPECT_FALSE(host_cursor_hidden());
    ::close(c);
}
