// The host cursor channel against the fake agent's, on a loopback address of the test's own
// (port 47987, never on 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connection/current_stream.h"
#include "cursor_channel.h"
#include "input/host_cursor.h"
#include "input/input_capture.h"
#include "tessaline-common/host/log_capture.h"

using namespace pelsar;
using namespace pelsar::stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Polls every 10 ms until the condition holds or the limit passes. The last check after the loop
// catches a condition that became true during the final sleep.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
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
    // The thread gets its own copy of the ticket, but reaches cursor and attempts through this
    // object, so the object must stay in place until the thread is joined.
    explicit Channel(const std::string& host)
        : ticket(streams->begin()), thread([this, host, t = ticket] {
              host_cursor_loop(*cursor, host, t, kHostCursorPort, &attempts);
          }) {}
    // Also runs when an ASSERT leaves the test early. The stream has to end before the join,
    // because that is what makes the loop return; after stop() the thread is no longer joinable
    // and nothing is left to do.
    ~Channel() {
        if (thread.joinable()) {
            streams->end();
            thread.join();
        }
    }
    // Ends the stream and returns how long the thread took to end.
    std::chrono::milliseconds stop() {
        const auto start = Clock::now();
        streams->end();
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::shared_ptr<CurrentStream> streams = std::make_shared<CurrentStream>();
    std::shared_ptr<HostCursor> cursor = std::make_shared<HostCursor>();
    std::atomic<unsigned> attempts{0};
    StreamTicket ticket;
    // Declared last on purpose of order: members are initialised from top to bottom, so streams,
    // cursor, attempts and ticket all exist before the thread starts using them.
    std::thread thread;
};

// A failed start is reported here with its reason, but the null pointer is still returned, so
// callers assert on it before use.
std::unique_ptr<fake_agent::CursorChannel> agent_on(const char* address) {
    std::string error;
    auto agent = fake_agent::CursorChannel::start({address, kHostCursorPort, ""}, &error);
    EXPECT_TRUE(agent) << error;
    return agent;
}

// Waits on the agent's running total of connections, so reaching 2 means that the channel came
// back after losing the first one.
bool connections_reach(const fake_agent::CursorChannel& agent, int n,
                       std::chrono::milliseconds limit = 30s) {
    return agent.wait_until([n](const auto& a) { return a.connections() >= n; }, limit);
}

}  // namespace

TEST(HostCursor, LinesTrimmedAudioOnceCloseMakesVisibleAndReconnects) {
    LogCapture log;
    auto agent = agent_on("127.0.87.1");
    ASSERT_TRUE(agent);
    Channel channel("127.0.87.1");
    ASSERT_TRUE(connections_reach(*agent, 1));
    // One write carries four lines: the first needs its spaces and carriage return trimmed, the
    // second is unknown and must be skipped, and the repeated audio line must not be logged again.
    ASSERT_TRUE(agent->send("   hidden\r\nsomething else\naudio ok\naudio ok\n"));
    EXPECT_TRUE(wait_for([&] { return channel.cursor->hidden(); }));
    EXPECT_TRUE(
        wait_for([&] { return channel.streams->host_audio() == HostAudioPresence::Present; }));
    EXPECT_EQ(count(log, "makinenin ses çıkışı: var"), 1);
    EXPECT_TRUE(log.has_message("makinedeki imleç: gizli — fare hareket olarak gider"));
    // Taken before the drop, so the measured time covers the whole pause. The bound of 2900 ms
    // leaves 100 ms of slack under the 3 s pause between attempts.
    const auto closed = Clock::now();
    agent->drop_connection();
    EXPECT_TRUE(wait_for([&] { return !channel.cursor->hidden(); }));
    ASSERT_TRUE(connections_reach(*agent, 2));
    EXPECT_GE(Clock::now() - closed, 2900ms);
    EXPECT_TRUE(
        wait_for([&] { return count(log, "makinenin imleç bildirimine bağlanıldı") == 2; }));
    // While it waits for a line, a stop ends the thread with the connection still open.
    EXPECT_LT(channel.stop(), 5s);
}

TEST(HostCursor, NobodyListeningLogsOncePerStreamAndStopsQuickly) {
    LogCapture log;
    Channel channel("127.0.87.2");
    // A second attempt proves that the first one failed and its pause ran out, so the count of one
    // below shows that the repeated failure stayed silent.
    ASSERT_TRUE(wait_for([&] { return channel.attempts >= 2; })) << "no second attempt";
    EXPECT_EQ(count(log, "makinenin imleç bildirimi yok ("), 1);
    // The thread has just begun its 3 s pause: a stop ends it long before that runs out.
    EXPECT_LT(channel.stop(), 2s);
    // A second channel has its own stream and ticket, so its first failure is logged again and the
    // total becomes 2.
    Channel next("127.0.87.2");
    EXPECT_TRUE(wait_for([&] { return count(log, "makinenin imleç bildirimi yok (") == 2; }));
}

TEST(HostCursor, EndlessOrInvalidLinesCloseTheConnection) {
    auto agent = agent_on("127.0.87.3");
    ASSERT_TRUE(agent);
    Channel channel("127.0.87.3");
    ASSERT_TRUE(connections_reach(*agent, 1));
    ASSERT_TRUE(agent->send("hidden\n"));
    EXPECT_TRUE(wait_for([&] { return channel.cursor->hidden(); }));
    // There is no line feed in these bytes, so the reader can only give up once the unfinished
    // line passes its limit.
    ASSERT_TRUE(agent->send(std::string(kHostCursorMaxLine + 100, 'x')));
    EXPECT_TRUE(agent->wait_closed_by_client(30s));
    // Checked without waiting: the cursor has to be visible again by the time the agent sees the
    // connection close.
    EXPECT_FALSE(channel.cursor->hidden());
    ASSERT_TRUE(connections_reach(*agent, 2));
    // The line ends in the word "hidden" but starts with bytes that are not valid UTF-8, so it
    // must close the connection without hiding the cursor.
    ASSERT_TRUE(agent->send("\xff\xfe hidden\n"));
    EXPECT_TRUE(agent->wait_closed_by_client(30s));
    EXPECT_FALSE(channel.cursor->hidden());
}
