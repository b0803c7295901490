/*
 * Checks the thread, clock, text and event helpers the rest of the core builds on. The thread
 * tests hand a probe on the test's stack to a spawned thread as its context; the thread writes its
 * findings there and signals through an event or a promise. The test reads them only after that
 * signal or a join, so a probe must outlive its thread's use of it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "core/platform.h"

using namespace tessaline::core;
using namespace std::chrono;

namespace {

struct NameProbe {
    char name[32] = {};
    Event done;
};

void read_own_name(void* context) {
    auto* probe = static_cast<NameProbe*>(context);
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
    probe->done.set();
}

struct SleepProbe {
    PlatformThread* thread;
    steady_clock::duration slept{};
    std::promise<void> sleeping;
};

void sleep_a_second(void* context) {
    auto* probe = static_cast<SleepProbe*>(context);
    // Taken before the test is told to go on, so the measured time includes the test's own 120 ms
    // wait.
    const auto start = steady_clock::now();
    probe->sleeping.set_value();
    interruptible_sleep(*probe->thread, 1000);
    probe->slept = steady_clock::now() - start;
}

// The three events fix the order: go starts the closing, closed reports it, and finish lets the
// thread end.
struct Closing {
    PlatformThread* thread;
    bool closes_itself;
    Event go;
    Event closed;
    Event finish;
    std::atomic<bool> finished{false};
};

// Closes its own handle (or waits while its owner closes it), then runs on until told to finish.
void run_on_closed(void* context) {
    auto* c = static_cast<Closing*>(context);
    c->go.wait();
    // A thread cannot wait for its own end, so this only lets go of the handle and returns.
    if (c->closes_itself) join_thread(*c->thread);
    c->closed.set();
    c->finish.wait();
    c->finished.store(true);
}

}  // namespace

// Linux refuses thread names over 15 bytes plus the terminator, so a longer name has to be cut
// before it is set.
TEST(PlatformThread, NamesAreCutToFifteenBytes) {
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case c :
         {Case{"AudioPing", "AudioPing"}, Case{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"}}) {
        NameProbe probe;
        PlatformThread thread;
        ASSERT_EQ(spawn_named_thread(c.given, read_own_name, &probe, thread), 0);
        probe.done.wait();
        join_thread(thread);
        EXPECT_STREQ(probe.name, c.shown);
    }
}

TEST(PlatformThread, InterruptEndsASleepWithinOneSlice) {
    PlatformThread thread;
    SleepProbe probe{&thread, {}, {}};
    ASSERT_EQ(spawn_named_thread("SleepProbe", sleep_a_second, &probe, thread), 0);
    probe.sleeping.get_future().wait();  // the thread may start late on a busy machine
    std::this_thread::sleep_for(milliseconds(120));
    interrupt_thread(thread);
    EXPECT_TRUE(is_thread_interrupted(thread));
    join_thread(thread);
    // The lower bound shows that the thread really slept, the upper one that the interrupt ended
    // it.
    EXPECT_GE(probe.slept, milliseconds(100));
    EXPECT_LT(probe.slept, milliseconds(600));  // far from the full second
}

// A thread its slot let go of still ends joined: join_closed_threads waits until it is done.
TEST(PlatformThread, AThreadLetGoByItsSlotIsStillJoined) {
    for (const bool closes_itself : {true, false}) {
        SCOPED_TRACE(closes_itself ? "joined from itself" : "closed by its owner");
        PlatformThread thread;
        Closing c{&thread, closes_itself, {}, {}, {}, {}};
        ASSERT_EQ(spawn_named_thread("Closing", run_on_closed, &c, thread), 0);
        // Closed before go is set, so the thread is surely still running when its owner lets go.
        if (!closes_itself) close_thread(thread);
        c.go.set();
        c.closed.wait();
        EXPECT_FALSE(thread.handle.joinable());  // the slot is free for the next thread
        // The thread is still held at finish, so this cannot race.
        EXPECT_FALSE(c.finished.load());
        c.finish.set();
        join_closed_threads();
        EXPECT_TRUE(c.finished.load());
    }
}

// Micros are read first, so millis may be one ahead: 5999 us gives 5, and the next read may give
// 6.
TEST(PlatformClock, MillisFollowMicros) {
    const std::uint64_t us = micros_now();
    const std::uint64_t ms = millis_now();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms - us / 1000, 1u);
}

TEST(PlatformText, BoundedCopyRefusesWhatDoesNotFit) {
    char destination[67];
    // Filled with x, so the empty string after a refusal must have been written by the copy. 66
    // characters and the terminator fill all 67 bytes.
    std::memset(destination, 'x', sizeof destination);
    const std::string seventy(70, 'a');
    EXPECT_FALSE(bounded_copy(destination, sizeof destination, seventy.c_str()));
    EXPECT_STREQ(destination, "");
    const std::string sixty_six(66, 'b');
    EXPECT_TRUE(bounded_copy(destination, sizeof destination, sixty_six.c_str()));
    EXPECT_EQ(destination, sixty_six);
}

TEST(PlatformEvent, ManualResetStaysSetUntilCleared) {
    Event event;
    EXPECT_FALSE(event.is_set());
    std::thread setter([&] { event.set(); });
    event.wait();
    setter.join();
    event.wait();  // still set
    event.clear();
    EXPECT_FALSE(event.is_set());
}
