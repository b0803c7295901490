/*
 * Unit tests for four small core helpers: a bounded queue shared between threads, a byte cursor
 * with selectable byte order, host version parsing, and the mapping of errno and resolver codes to
 * Winsock numbers. The queue tests share a fixture that gives each test a fresh queue with room
 * for two entries, and they follow it through filling, draining, shutdown and hand-over between
 * threads. The other tests are mostly tables of inputs and expected results run through one loop.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/byte_buffer.h"
#include "core/host_version.h"
#include "core/socket_errors.h"

using namespace tessaline::core;

namespace {

struct QueueFixture : ::testing::Test {
    BoundedQueue queue;
    // The queue links these caller-owned nodes instead of allocating its own, so they must outlive
    // their time in it. Entry i is paired with value i throughout.
    QueueEntry entries[8];
    int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    void SetUp() override { queue.init(2); }
    void* value(int i) { return &values[i]; }
};

}  // namespace

TEST_F(QueueFixture, BoundRefusesUntilAnEntryLeaves) {
    EXPECT_EQ(queue.offer(value(0), &entries[0]), kQueueOk);
    EXPECT_EQ(queue.offer(value(1), &entries[1]), kQueueOk);
    EXPECT_EQ(queue.offer(value(2), &entries[2]), kQueueBoundReached);
    EXPECT_EQ(queue.count(), 2);
    void* out = nullptr;
    EXPECT_EQ(queue.peek(&out), kQueueOk);
    EXPECT_EQ(out, value(0));
    EXPECT_EQ(queue.poll(&out), kQueueOk);
    EXPECT_EQ(out, value(0));
    // The refused offer above did not link entries[2], so the same node can be offered again once
    // poll has made room.
    EXPECT_EQ(queue.offer(value(2), &entries[2]), kQueueOk);
    EXPECT_EQ(queue.poll(&out), kQueueOk);
    EXPECT_EQ(out, value(1));
    EXPECT_EQ(queue.poll(&out), kQueueOk);
    EXPECT_EQ(out, value(2));
    EXPECT_EQ(queue.poll(&out), kQueueEmpty);
    EXPECT_EQ(queue.peek(&out), kQueueEmpty);
}

TEST_F(QueueFixture, DrainHandsOutWhatIsQueuedThenInterrupts) {
    queue.offer(value(0), &entries[0]);
    queue.offer(value(1), &entries[1]);
    queue.drain();
    // Two entries already fill the bound of 2, so this result also shows that draining is reported
    // ahead of kQueueBoundReached.
    EXPECT_EQ(queue.offer(value(2), &entries[2]), kQueueInterrupted);
    void* out = nullptr;
    EXPECT_EQ(queue.wait(&out), kQueueOk);
    EXPECT_EQ(out, value(0));
    EXPECT_EQ(queue.wait(&out), kQueueOk);
    EXPECT_EQ(out, value(1));
    EXPECT_EQ(queue.wait(&out), kQueueInterrupted);
    // After a drain, an empty queue answers kQueueInterrupted, not kQueueEmpty, so a polling
    // consumer can tell the end from a pause.
    EXPECT_EQ(queue.poll(&out), kQueueInterrupted);
}

TEST_F(QueueFixture, ShutdownWinsOverQueuedEntriesAndWakesTheWaiter) {
    queue.offer(value(0), &entries[0]);
    queue.shutdown();
    void* out = nullptr;
    // Unlike after drain(), value 0 is still queued here but is no longer handed out.
    EXPECT_EQ(queue.wait(&out), kQueueInterrupted);
    EXPECT_EQ(queue.poll(&out), kQueueInterrupted);
    EXPECT_EQ(queue.offer(value(1), &entries[1]), kQueueInterrupted);
    // What is left comes back to its owner.
    QueueEntry* left = queue.destroy();
    ASSERT_EQ(left, &entries[0]);
    EXPECT_EQ(left->next, nullptr);

    BoundedQueue waiting;
    waiting.init(4);
    int result = -1;
    std::thread consumer([&] {
        void* got = nullptr;
        result = waiting.wait(&got);
    });
    // Gives the consumer time to block inside wait(). If it starts late, it finds the queue
    // already shut down and gets the same result, so the outcome does not hang on the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting.shutdown();
    // The join must come before result is read, as it is a plain int written by the other thread.
    consumer.join();
    EXPECT_EQ(result, kQueueInterrupted);
}

TEST_F(QueueFixture, WaitReceivesAnEntryOfferedFromAnotherThread) {
    void* out = nullptr;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.offer(value(5), &entries[5]);
    });
    EXPECT_EQ(queue.wait(&out), kQueueOk);
    producer.join();
    EXPECT_EQ(out, value(5));
}

// take_all() returns the chain linked through next, oldest first, and resets the count. The last
// offer shows that the queue stays open, unlike after drain() or shutdown().
TEST_F(QueueFixture, TakeAllDetachesInOrder) {
    queue.offer(value(0), &entries[0]);
    queue.offer(value(1), &entries[1]);
    QueueEntry* all = queue.take_all();
    ASSERT_EQ(all, &entries[0]);
    ASSERT_EQ(all->next, &entries[1]);
    EXPECT_EQ(all->next->next, nullptr);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(queue.offer(value(2), &entries[2]), kQueueOk);
}

TEST(ByteBuffer, ReadsBothOrdersAndRefusesPastTheEnd) {
    std::uint8_t bytes[] = {0x12, 0x34, 0x56};
    struct Case {
        ByteOrder order;
        std::uint16_t expected;
    };
    for (const Case c : {Case{kBigEndian, 0x1234}, Case{kLittleEndian, 0x3412}}) {
        ByteBuffer b;
        buffer_init(b, bytes, 0, 3, c.order);
        std::uint32_t wide = 99;
        // Four bytes are asked of three. The refusal zeroes the output, hence the 99 beforehand,
        // and leaves the position alone so that a smaller read can still succeed.
        EXPECT_FALSE(buffer_read_u32(b, wide));
        EXPECT_EQ(wide, 0u);
        EXPECT_EQ(b.position, 0u);
        std::uint16_t v = 0;
        EXPECT_TRUE(buffer_read_u16(b, v));
        EXPECT_EQ(v, c.expected);
        // One byte is left after the first 16-bit read. The refused read does not consume it, and
        // the 8-bit read below gets 0x56.
        EXPECT_FALSE(buffer_read_u16(b, v));
        EXPECT_EQ(v, 0);
        std::uint8_t last = 0;
        EXPECT_TRUE(buffer_read_u8(b, last));
        EXPECT_EQ(last, 0x56);
        EXPECT_FALSE(buffer_advance(b, 1));
    }
}

TEST(ByteBuffer, WritesBothOrdersWithinAWindow) {
    std::uint8_t bytes[16] = {};
    ByteBuffer big;
    // The window starts at offset 2 and is 14 bytes long, which the writes fill exactly: 2 + 4 +
    // 8. Position counts from the window's start, so it ends at 14, not 16, and bytes 0 and 1 stay
    // zero.
    buffer_init(big, bytes, 2, 14, kBigEndian);
    EXPECT_TRUE(buffer_write_u16(big, 0x0102));
    EXPECT_TRUE(buffer_write_u32(big, 0x03040506));
    EXPECT_TRUE(buffer_write_u64(big, 0x0708090A0B0C0D0Eull));
    EXPECT_EQ(big.position, 14u);
    EXPECT_FALSE(buffer_write_u16(big, 0xFFFF));
    const std::uint8_t expected_big[16] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(0, memcmp(bytes, expected_big, 16));

    std::uint8_t little[6] = {};
    ByteBuffer lb;
    buffer_init(lb, little, 0, 6, kLittleEndian);
    EXPECT_TRUE(buffer_write_u32(lb, 0x11223344));
    EXPECT_FALSE(buffer_write_u32(lb, 0x55667788));  // 2 bytes left: nothing written
    const std::uint8_t expected_little[6] = {0x44, 0x33, 0x22, 0x11, 0, 0};
    EXPECT_EQ(0, memcmp(little, expected_little, 6));

    std::uint8_t out[4] = {9, 9, 9, 9};
    ByteBuffer rb;
    buffer_init(rb, little, 4, 2, kLittleEndian);
    // Only 2 bytes are in the window, yet all 4 output bytes are cleared, so no stale 9 remains.
    EXPECT_FALSE(buffer_read_bytes(rb, out, 4));
    const std::uint8_t zeros[4] = {};
    EXPECT_EQ(0, memcmp(out, zeros, 4));
}

TEST(HostVersion, ParsesTheAppVersionText) {
    struct Case {
        const char* text;
        HostVersion expected;
        bool sunshine;
        bool at_least_7_1_431;
    };
    const Case cases[] = {
        {"7.1.431.-1", {7, 1, 431, -1}, true, true},
        {"7", {7, 0, 0, 0}, false, false},
        {"", {0, 0, 0, 0}, false, false},
        {"7.1.430.0", {7, 1, 430, 0}, false, false},
        {"8.0.0.0", {8, 0, 0, 0}, false, true},
        {"7.2.0.0", {7, 2, 0, 0}, false, true},
        {"7.x.5", {7, 0, 0, 5}, false, false},  // no digits: 0, and only that one character skipped
        {" 7. 1.431", {7, 1, 431, 0}, false, true},
        {"99999999999.1", {INT32_MAX, 1, 0, 0}, false, true},
    };
    for (const Case& c : cases) {
        HostVersion v;
        // Parsing reports 0 for every text in the table, even the empty and malformed ones, so the
        // result code does not reveal bad input here.
        EXPECT_EQ(parse_app_version(c.text, v), 0);
        EXPECT_EQ(v.major, c.expected.major) << c.text;
        EXPECT_EQ(v.minor, c.expected.minor) << c.text;
        EXPECT_EQ(v.patch, c.expected.patch) << c.text;
        EXPECT_EQ(v.fourth, c.expected.fourth) << c.text;
        EXPECT_EQ(v.is_sunshine(), c.sunshine) << c.text;
        EXPECT_EQ(v.at_least(7, 1, 431), c.at_least_7_1_431) << c.text;
    }
}

TEST(SocketErrors, ErrnoAndResolverCodesMapToTheReportedNumbers) {
    struct Case {
        int error;
        int winsock;
    };
    const Case errno_cases[] = {
        {0, 0},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {EWOULDBLOCK, 10035},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EINTR, 10004},
        {ECONNRESET, 10054},
        {EMSGSIZE, 10040},
        {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},
        {EADDRINUSE, 10048},
        {EIO, -1},  // nothing to say it as: an internal failure
    };
    for (const Case& c : errno_cases)
        EXPECT_EQ(winsock_error_from_errno(c.error), c.winsock) << c.error;
    // EAI_ codes are numbered separately from errno, so they need their own mapping function.
    const Case resolver_cases[] = {
        {0, 0},
        {EAI_NONAME, 11001},
        {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003},
        {EAI_FAMILY, 10047},
        {EAI_MEMORY, 8},
    };
    for (const Case& c : resolver_cases) {
        EXPECT_EQ(winsock_error_from_resolver(c.error), c.winsock) << c.error;
    }
}
