// The channel against the fake agent: greetings, frame limits, status, stop.
#include <gmock/gmock.h>

#include <future>

#include "transfer_fixture.h"
#include "transfer_wire.h"

using namespace pelsar;
using namespace pelsar::test;
using fake_agent::Greeting;

namespace {

int count_message(const LogCapture& log, const std::string& message) {
    int n = 0;
    for (const auto& e : log.events()) n += e.message == message;
    return n;
}

struct GreetingCase {
    Greeting greeting;
    bool accepted;
};

std::string greeting_name(const ::testing::TestParamInfo<GreetingCase>& param) {
    static const char* names[] = {"Lf",   "CrLf",    "Version2",  "None",
                                  "Late", "TooLong", "WithFrames"};
    return names[static_cast<int>(param.param.greeting)];
}

class TransferGreeting : public TransferTest, public ::testing::WithParamInterface<GreetingCase> {};

}  // namespace

TEST_P(TransferGreeting, AcceptsOnlyTheVersionOneLine) {
    LogCapture log;
    auto& agent = start_agent({.greeting = GetParam().greeting});
    start_stream();
    if (GetParam().accepted) {
        ASSERT_TRUE(eventually([&] { return transfer_.connected(); }));
        // The line follows the connection from the channel's thread.
        EXPECT_TRUE(
            eventually([&] { return log.has_message("makinenin pano kanalına bağlanıldı"); }));
        return;
    }
    // Refused, retried after the pause, and only the first failure logged.
    ASSERT_TRUE(agent.wait_until([](const auto& a) { return a.connections() >= 3; },
                                 std::chrono::seconds(20)));
    EXPECT_FALSE(transfer_.connected());
    EXPECT_EQ(count_message(log, "makinede pano kanalı yok (beklenmeyen selam); pano eşitlenmez"),
              1)
        << log.all_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferGreeting,
    ::testing::Values(GreetingCase{Greeting::Lf, true}, GreetingCase{Greeting::CrLf, true},
                      GreetingCase{Greeting::WithFrames, true},
                      GreetingCase{Greeting::Version2, false}, GreetingCase{Greeting::None, false},
                      GreetingCase{Greeting::Late, false}, GreetingCase{Greeting::TooLong, false}),
    greeting_name);

TEST_F(TransferTest, RetriesEveryThreeSecondsWhenNoAgentListens) {
    transfer_.set_channel_times_for_testing({});
    LogCapture log;
    start_stream();
    // Nobody listens: two refused attempts 3 s apart, the first of them logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    auto& agent = start_agent({});
    // The next attempt, at most one pause later, finds the agent.
    ASSERT_TRUE(eventually([&] { return transfer_.connected(); }, std::chrono::seconds(4)));
    EXPECT_EQ(agent.connections(), 1);
    int refusals = 0;
    for (const auto& e : log.events())
        refusals += e.message.starts_with("makinede pano kanalı yok");
    EXPECT_EQ(refusals, 1) << log.all_lines();
}

TEST_F(TransferTest, FramesInTheGreetingSegmentAndFrameLimits) {
    LogCapture log;
    auto& agent = start_agent({.greeting = Greeting::WithFrames});
    start_stream();
    ASSERT_TRUE(
        eventually([&] { return count_message(log, "makineden çerçeve: pano 3 bayt") == 2; }));

    // Kind 9 with a payload is skipped; the frame after it is read.
    agent.send_frame(9, "whatever");
    agent.send_frame(1, "sonra");
    ASSERT_TRUE(eventually([&] { return log.has_message("makineden çerçeve: pano 5 bayt"); }));

    // The largest payload is read whole.
    agent.send_frame(1, std::string(stream::kMaxFramePayload, 'x'));
    ASSERT_TRUE(
        eventually([&] { return log.has_message("makineden çerçeve: pano 1048576 bayt"); }));

    // One byte more ends the session at the header: the agent sends no payload at all, and the
    // session does not wait for one.
    agent.send_raw(stream::frame_header(1, stream::kMaxFramePayload + 1));
    ASSERT_TRUE(eventually([&] { return log.has_message("pano kanalı kapandı"); },
                           std::chrono::seconds(2)));
    EXPECT_FALSE(transfer_.connected());
    // And the thread connects again after its pause.
    ASSERT_TRUE(agent.wait_until([](const auto& a) { return a.connections() == 2; },
                                 std::chrono::seconds(3)));
}

TEST_F(TransferTest, ClipboardStatusFollowsTheSession) {
    stream::ChannelTimes times;
    times.pause_steps = 3;
    times.session_receive = std::chrono::milliseconds(1000);
    transfer_.set_channel_times_for_testing(times);
    auto& agent = start_agent({.greeting = Greeting::Late});
    start_stream();
    // Connected but not greeted yet.
    ASSERT_TRUE(
        agent.wait_until([](const auto& a) { return a.connected(); }, std::chrono::seconds(2)));
    EXPECT_FALSE(transfer_.connected());
    agent_.reset();

    // A silent agent: "unavailable" again within one read time-out.
    start_agent({.keep_alive = std::chrono::milliseconds(0)});
    ASSERT_TRUE(eventually([&] { return transfer_.connected(); }, std::chrono::seconds(5)));
    const auto connected_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !transfer_.connected(); }, std::chrono::seconds(3)));
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, std::chrono::milliseconds(900));

    // Kind-0 keep-alives hold the session through the read time-out; an agent that leaves
    // ends it at once.
    agent_.reset();
    start_agent({.keep_alive = std::chrono::milliseconds(300)});
    ASSERT_TRUE(eventually([&] { return transfer_.connected(); }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(transfer_.connected());
    agent_.reset();
    EXPECT_TRUE(eventually([&] { return !transfer_.connected(); }, std::chrono::seconds(1)));
}

// The agent's own clock runs five minutes in 2 s steps while the session is idle: it writes
// well inside the client's read time-out all along, so the session it greeted is the only one,
// and the offer it made on that connection is counted once.
TEST_F(TransferTest, AnIdleSessionStaysUpForFiveMinutesAndItsOfferCountsOnce) {
    LogCapture log;
    write_bytes(offer_dir() / "notlar.txt", "not");
    write_bytes(offer_dir() / "skorlar.csv", "1;2");
    const auto offers_before = transfer_.progress_json()["offer"].get<std::uint64_t>();
    auto agent_time = std::make_shared<std::atomic<std::int64_t>>(0);
    auto& agent = start_agent({.offer_dir = offer_dir(), .clock = [agent_time] {
                                   return std::chrono::steady_clock::time_point(
                                       std::chrono::milliseconds(agent_time->load()));
                               }});
    start_stream();
    ASSERT_TRUE(
        eventually([&] { return transfer_.progress_json()["offered"].get<std::uint64_t>() == 2; }));

    constexpr auto kStep = std::chrono::seconds(2);
    const auto end = std::chrono::steady_clock::time_point(std::chrono::minutes(5));
    while (std::chrono::steady_clock::time_point(std::chrono::milliseconds(*agent_time)) < end) {
        *agent_time += std::chrono::milliseconds(kStep).count();
        // Two turns: one of them began after the step and read the new time.
        const std::uint64_t turns = agent.turns();
        ASSERT_TRUE(agent.wait_until([turns](const auto& a) { return a.turns() >= turns + 2; },
                                     std::chrono::seconds(5)));
    }

    std::vector<std::chrono::steady_clock::time_point> writes = agent.send_times();
    writes.push_back(end);
    const auto read_time_out = stream::ChannelTimes{}.session_receive;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        ASSERT_LT(writes[i] - writes[i - 1], read_time_out)
            << "silent from "
            << std::chrono::duration_cast<std::chrono::seconds>(writes[i - 1].time_since_epoch())
                   .count()
            << " s of the agent's clock";
    }
    EXPECT_EQ(agent.connections(), 1);
    EXPECT_TRUE(transfer_.connected());
    EXPECT_EQ(count_message(log, "makinenin pano kanalına bağlanıldı"), 1);
    EXPECT_EQ(count_message(log, "pano kanalı kapandı"), 0);
    const json::Ordered progress = transfer_.progress_json();
    EXPECT_EQ(progress["offer"].get<std::uint64_t>(), offers_before + 1);
    EXPECT_EQ(progress["offered"].get<std::uint64_t>(), 2u);
}

TEST_F(TransferTest, StopEndsTheSessionQuietlyAndTheThreadPromptly) {
    LogCapture log;
    start_connected();
    const auto before = std::chrono::steady_clock::now();
    stop_stream();  // joins the channel thread
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::milliseconds(300));
    EXPECT_FALSE(transfer_.connected());
    EXPECT_FALSE(log.has_message("pano kanalı kapandı")) << log.all_lines();
    EXPECT_TRUE(
        agent_->wait_until([](const auto& a) { return !a.connected(); }, std::chrono::seconds(1)));
}

// Starts and stops in quick succession, some during the greeting, some in a session: every stop
// leaves the channel unavailable and its thread joinable at once.
TEST_F(TransferTest, RapidStartsAndStopsLeaveNothingBehind) {
    auto& agent = start_agent({});
    for (int round = 0; round < 60; ++round) {
        start_stream();
        if (round % 3 == 0) {
            ASSERT_TRUE(eventually([&] { return transfer_.connected(); }));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        }
        stop_stream();
        ASSERT_FALSE(transfer_.connected()) << "round " << round;
    }
    EXPECT_GE(agent.connections(), 20);
}

namespace {

struct HeldAttemptCase {
    const char* name;
    stream::AttemptStep step;
    bool stream_ends;  // a stop or a shutdown; else a reset alone
};

void PrintTo(const HeldAttemptCase& c, std::ostream* out) {
    *out << c.name;
}

class TransferHeldAttempt : public TransferTest,
                            public ::testing::WithParamInterface<HeldAttemptCase> {};

}  // namespace

// A reset while the first attempt stands between its steps, where it has no session for the
// reset to end yet: the attempt still never waits on the agent. The greeting and read time-outs
// are far longer than the waits here, so only the reset can free the attempt in time.
TEST_P(TransferHeldAttempt, AResetStopsTheAttemptAtOnce) {
    const HeldAttemptCase c = GetParam();
    stream::ChannelTimes times;
    times.pause_steps = 3;
    times.greeting = std::chrono::minutes(10);
    times.session_receive = std::chrono::minutes(10);
    transfer_.set_channel_times_for_testing(times);
    const bool greets = c.step == stream::AttemptStep::Greeted;
    auto& agent = start_agent({.greeting = greets ? Greeting::Lf : Greeting::None,
                               .keep_alive = std::chrono::milliseconds(0)});
    // Shared with the channel thread, which may outlive this body when an assertion fails.
    struct Hold {
        std::promise<void> held;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        std::atomic<bool> ended{false};
    };
    auto hold = std::make_shared<Hold>();
    transfer_.set_attempt_hook_for_testing([hold, step = c.step](stream::AttemptStep at) {
        if (at != step || !hold->first.exchange(false)) return;
        hold->held.set_value();
        hold->released.wait();
    });

    LogCapture log;
    const stream::StreamTicket ticket = streams_->begin();
    transfer_.reset();
    channels_.emplace_back([this, hold, ticket] {
        transfer_.run_channel(address_, ticket);
        hold->ended = true;
    });
    const bool held =
        hold->held.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (c.stream_ends) streams_->end();
    transfer_.reset();
    hold->release.set_value();
    ASSERT_TRUE(held);

    if (c.stream_ends) {
        EXPECT_TRUE(eventually([&] { return hold->ended.load(); }, std::chrono::seconds(20)));
        EXPECT_FALSE(log.has_message("makinenin pano kanalına bağlanıldı")) << log.all_lines();
    } else {
        // The held attempt's connection is closed, and the next attempt follows the pause.
        EXPECT_TRUE(agent.wait_until([](const auto& a) { return a.connections() >= 2; },
                                     std::chrono::seconds(20)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferHeldAttempt,
    ::testing::Values(HeldAttemptCase{"ConnectedStreamEnds", stream::AttemptStep::Connected, true},
                      HeldAttemptCase{"ConnectedResetAlone", stream::AttemptStep::Connected, false},
                      HeldAttemptCase{"GreetedStreamEnds", stream::AttemptStep::Greeted, true},
                      HeldAttemptCase{"GreetedResetAlone", stream::AttemptStep::Greeted, false}),
    [](const ::testing::TestParamInfo<HeldAttemptCase>& param) { return param.param.name; });
