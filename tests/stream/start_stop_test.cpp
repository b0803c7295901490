// The stream start and stop over the fake engine: golden phase sequences, refusals, the stop
// table, end of session, the stall watch and concurrent start, termination and stop.
#include <gtest/gtest.h>

#include <future>

#include "base/panic.h"
#include "base/thread_names.h"
#include "stall_watch.h"
#include "stream_fixture.h"
#include "tessaline-common/host/log_capture.h"
#include "tessaline/host/host_client.h"

namespace pelsar::stream::testing {
namespace {

// The fixture's `open_session` sets this phase before it runs the hook, checks the epoch or draws
// a scripted step. An opening that later fails or is abandoned still leaves it in the log, and two
// openings leave it twice.
const std::string kInfo = R"({"phase":"connecting","detail":"makine bilgisi"})";
// Set after the scripted step has succeeded, just before `connect_into_slot`. A sequence without
// it ended inside the opening, ahead of any engine stage.
const std::string kOpening = R"({"phase":"connecting","detail":"oturum açılıyor"})";
// The order matters: the stage failure test addresses these by the index it gives the fake engine.
const std::vector<std::string> kStages = {
    R"({"phase":"connecting","detail":"name resolution"})",
    R"({"phase":"connecting","detail":"RTSP handshake"})",
    R"({"phase":"connecting","detail":"control stream initialization"})",
};
const std::string kLive = R"({"phase":"live"})";
// What a stop reports when no stream is running and no termination code was handed in.
const std::string kStoppedEmpty =
    R"({"phase":"stopped","code":null,"reason":null,"frames":0,"bitrateKbps":null,"fullscreen":false})";

// Flattens the lists into one expected sequence, so single phases can be written in braces beside
// `kStages`.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using StreamStart = StreamFixture;

// `hosts` holds the address twice because two per-stream workers are each given the target's host.
// `paired` stays 0 because an empty `openings` script makes the first opening succeed.
TEST_F(StreamStart, PairedHostGoesLiveThroughTheEngineStages) {
    ASSERT_TRUE(start());
    EXPECT_EQ(phases->events(), joined({{kInfo, kOpening}, kStages, {kLive}}));
    EXPECT_TRUE(manager->connection_slot()->occupied());
    EXPECT_EQ(manager->last_target(), target());
    EXPECT_EQ(workers->hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_TRUE(services->cursor_visible);
    EXPECT_EQ(paired, 0);
}

// One failing step is scripted. The second opening and the pairing find their scripts empty, which
// counts as success. `kInfo` therefore shows up on both sides of the pairing phase, while
// `kOpening` shows up once, from the opening that got through.
TEST_F(StreamStart, UnpairedHostPairsThenOpensAgain) {
    for (const StreamErrorKind kind :
         {StreamErrorKind::NotPaired, StreamErrorKind::PairingRejected}) {
        manager = build();
        phases->clear();
        openings = {Step::fail(kind)};
        ASSERT_TRUE(start()) << text_of(kind);
        const std::string pairing = R"({"phase":"pairing","pin":"0421","host":"127.0.0.1"})";
        EXPECT_EQ(phases->events(), joined({{kInfo, pairing, kInfo, kOpening}, kStages, {kLive}}));
        // Both rounds share one fake engine, so the live stream is ended before the next round
        // replaces the manager.
        stop_stream(*manager, false, std::nullopt, std::nullopt);
    }
}

// Pairing is chosen by the error's kind and not by its text. Both failures here must come back
// unchanged as the start's result and as the last phase, with `paired` still 0.
TEST_F(StreamStart, OnlyThePairingKindsLeadToPairing) {
    // A failure that merely reads like a pairing refusal is not one.
    openings = {Step::fail("makinenin kimliği doğrulanamadı")};
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "makinenin kimliği doğrulanamadı");
    EXPECT_EQ(paired, 0);
    EXPECT_EQ(phases->last(), R"({"phase":"failed","message":"makinenin kimliği doğrulanamadı"})");

    manager = build();
    phases->clear();
    // This kind puts its own words in front of the detail: "başka" comes out as "eşleştirme
    // bağlantısı koptu: başka".
    openings = {Step::fail(StreamError(StreamErrorKind::PairingDropped, "başka"))};
    r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "eşleştirme bağlantısı koptu: başka");
    EXPECT_EQ(paired, 0);
    EXPECT_EQ(phases->last(),
              R"({"phase":"failed","message":"eşleştirme bağlantısı koptu: başka"})");
}

TEST_F(StreamStart, StageFailureShowsTheStageThenTheOpeningsText) {
    // Stage index 1 fails with -42, so stages 0 and 1 are announced and stage 2 is not. Two failed
    // phases follow, first the one naming the stage and its code, then the one with the text that
    // the start also returns. They differ, so the suppression of equal phases lets both through.
    engine->fail_stage = std::pair{1, -42};
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bağlantı kurulamadı: couldn't establish a connection");
    EXPECT_EQ(
        phases->events(),
        (std::vector<std::string>{
            kInfo, kOpening, kStages[0], kStages[1],
            R"j({"phase":"failed","message":"RTSP handshake aşaması başarısız (kod -42)"})j",
            R"({"phase":"failed","message":"bağlantı kurulamadı: couldn't establish a connection"})"}));
    EXPECT_FALSE(manager->connection_slot()->occupied());
}

// The first opening asks for pairing, and the pairing then finds another identity. `kInfo` appears
// once, which shows that no second opening was tried after that.
TEST_F(StreamStart, IdentityChangeShowsTheHostThenFails) {
    openings = {Step::fail(StreamErrorKind::NotPaired)};
    pairings = {Step::fail(StreamErrorKind::IdentityChanged)};
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "makinenin kimliği değişti");
    EXPECT_EQ(
        phases->events(),
        (std::vector<std::string>{kInfo, R"({"phase":"pairing","pin":"0421","host":"127.0.0.1"})",
                                  R"({"phase":"identityChanged","host":"127.0.0.1"})",
                                  R"({"phase":"failed","message":"makinenin kimliği değişti"})"}));
}

TEST_F(StreamStart, StopDuringTheOpeningAbandonsWithAnEmptyStoppedPhase) {
    // The hook runs between `kInfo` and the fixture's abandonment check, so the captured epoch is
    // already outdated when it is compared. The start then ends with a stopped phase instead of a
    // failed one, and the link is not asked for a cause.
    during_opening = [this] { manager->advance_start_epoch(); };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "kurulum bırakıldı");
    EXPECT_EQ(phases->events(), (std::vector<std::string>{kInfo, kStoppedEmpty}));
    EXPECT_TRUE(services->link_asks().empty());
}

// After an opening that failed, the link is asked up to twice, 300 ms apart, whether the streaming
// software is unreachable. A yes on the first ask ends the start with no wait, a yes on the second
// after exactly 300 ms of test time. Either way the link's text replaces the opening's error and
// no pairing is attempted.
TEST_F(StreamStart, LinkReportingTheStreamingSoftwareUnreachableStopsBeforePairing) {
    for (int answering_ask : {1, 2}) {
        manager = build();
        phases->clear();
        // Asks are numbered from 1, so the list is emptied to let the second round count from the
        // start again.
        services->clear_link_asks();
        paired = 0;
        openings = {Step::fail(StreamErrorKind::NotPaired)};
        services->link_answer = [answering_ask](int ask) { return ask == answering_ask; };
        const Instant before = test_clock->now();
        auto r = start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "makinenin yayın yazılımına ulaşılamadı");
        EXPECT_EQ(paired, 0);
        EXPECT_EQ(services->link_asks().size(), static_cast<std::size_t>(answering_ask));
        // An exact difference can be expected because no stream went live, so no stall watch is
        // moving the test clock as well.
        EXPECT_EQ(test_clock->now() - before,
                  answering_ask == 2 ? std::chrono::milliseconds(300) : Duration(0));
        EXPECT_EQ(phases->events(),
                  (std::vector<std::string>{
                      kInfo,
                      R"({"phase":"failed","message":"makinenin yayın yazılımına ulaşılamadı"})"}));
    }
}

// Asks 1 and 2 follow the unpaired opening and both say no, so pairing goes ahead. Asks 3 and 4
// follow the failed second opening, and the yes on ask 4 replaces "oturum başlatılamadı: x" with
// the link's text.
TEST_F(StreamStart, LinkIsAskedAgainAfterAFailedSecondOpening) {
    openings = {Step::fail(StreamErrorKind::NotPaired), Step::fail("oturum başlatılamadı: x")};
    services->link_answer = [](int ask) { return ask == 4; };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "makinenin yayın yazılımına ulaşılamadı");
    EXPECT_EQ(paired, 1);
    EXPECT_EQ(services->link_asks().size(), 4u);
}

TEST_F(StreamStart, RefusalsAnswerTheirTextsAndEmitNothing) {
    {
        std::lock_guard busy(manager->operation_lock());
        // The start runs on a second thread while this one holds the operation lock. `get()` waits
        // for it inside the scope, so the lock is still held when the start is refused.
        auto r = std::async(std::launch::async, [this] { return start(); }).get();
        EXPECT_EQ(r.error().text(), "başka bir işlem sürüyor");
    }
    EXPECT_TRUE(phases->events().empty());

    // An epoch that is outdated before the start begins is refused without an opening and without
    // any phase. That differs from a stop during the opening, which leaves a stopped phase behind.
    const EpochCapture stale = manager->capture_start_epoch();
    manager->advance_start_epoch();
    auto abandoned = start_stream(manager, target(), stale);
    EXPECT_EQ(abandoned.error().text(), "kurulum bırakıldı");
    EXPECT_TRUE(phases->events().empty());
    EXPECT_EQ(opened, 0);

    ASSERT_TRUE(start());
    phases->clear();
    // The refusal must leave the running stream alone: its connection stays in the slot and no
    // phase reaches the log.
    auto live = start();
    EXPECT_EQ(live.error().text(), "zaten canlı bir stream var");
    EXPECT_TRUE(phases->events().empty());
    EXPECT_TRUE(manager->connection_slot()->occupied());
}

// With nothing running, both stops produce the same phase. The second is not handed to the log,
// while the manager's current phase keeps the value.
TEST_F(StreamStart, AnEqualPhaseIsEmittedOnce) {
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    EXPECT_EQ(phases->events(), (std::vector<std::string>{kStoppedEmpty}));
    EXPECT_EQ(json::dump_compact(to_json(manager->current_phase())), kStoppedEmpty);
}

TEST_F(StreamStart, HostClosingAtOnceLeavesNoDeadConnection) {
    engine->terminate_at_once = -102;
    // Holds the engine after its termination until the stopped phase is in place, or for a second
    // at most. This makes the start reach the storing of its connection after the stop has already
    // run, where a dead connection could be left in the slot.
    let_the_stop_finish_first();
    for (int round = 0; round < 50; ++round) {
        auto r = start();
        // Both outcomes are valid, since the termination may land before or after the start's last
        // check. Any other error fails the test.
        ASSERT_TRUE(r || r.error().is(StreamErrorKind::Abandoned)) << r.error().text();
        engine->join();
        // The stop finds the connection in the slot, or the start finds the stop already done.
        ASSERT_TRUE(wait_until([this] {
            const StreamPhase now = manager->current_phase();
            // Every opening sets a connecting phase first, so a stopped phase seen here belongs to
            // this round and is not left from the one before.
            const auto* stopped = std::get_if<phase::Stopped>(&now);
            return stopped && stopped->code == -102;
        }));
        ASSERT_TRUE(workers->wait_idle());
        ASSERT_FALSE(manager->connection_slot()->occupied());
    }
}

// The id is the link between a submitted frame and its decoding; the other fields keep their
// defaults.
SubmittedFrame submitted(std::uint64_t id) {
    SubmittedFrame f;
    f.id = id;
    return f;
}

// Decodes `frames` frames so the stop has a count to report.
void decode_frames(MetricsCollector& metrics, int frames) {
    // Begins a new run of the metrics, then submits each frame before decoding it under the same
    // id. With `frames` at 3, ids 0, 1 and 2 are counted.
    metrics.metrics_begin({});
    for (int i = 0; i < frames; ++i) {
        metrics.metrics_frame_submitted(submitted(static_cast<std::uint64_t>(i)));
        metrics.metrics_frame_decoded(static_cast<std::uint64_t>(i));
    }
}

using StreamStop = StreamFixture;

// All rows use the same manager, so each start also shows that the termination before it left the
// manager ready for another stream. The frame count must be 3 in every row rather than adding up
// to 6 and 9.
TEST_F(StreamStop, TerminationCodesFillTheStoppedPhase) {
    struct Row {
        std::int32_t code;
        const char* reason;  // null: none
    };
    const Row rows[] = {
        {-1001, "yayın dondu: kareler yarım geliyor, hat bu bit hızını artık taşımıyor"},
        {-100, "makineden hiç görüntü paketi gelmedi"},
        {-101, "makineden tam bir kare gelmedi, hat bu bit hızını taşımıyor"},
        {-102, "yayıncı açılır açılmaz kapattı"},
        {-103, "ekranda korumalı içerik var"},
        {-104, "kare dönüştürülemedi"},
        {0, nullptr},
        {7, nullptr},
    };
    services->fullscreen = true;
    for (const Row& row : rows) {
        ASSERT_TRUE(start());
        decode_frames(*manager->metrics(), 3);
        engine->terminate(row.code);
        engine->join();
        // The phases are compared as text, so the keys have to stand in the order in which they
        // are emitted. A row without a reason must give an explicit null, and 12000 is the bit
        // rate of the fixture's target.
        json::Ordered want = {{"phase", "stopped"},
                              {"code", row.code},
                              {"reason", row.reason ? json::Ordered(row.reason) : json::Ordered()},
                              {"frames", 3},
                              {"bitrateKbps", 12000},
                              {"fullscreen", true}};
        EXPECT_TRUE(wait_phase(json::dump_compact(want))) << row.code;
        EXPECT_FALSE(manager->connection_slot()->occupied());
    }
    // Nothing running: no frames, no bit rate, never fullscreen.
    stop_stream(*manager, false, std::nullopt, -101);
    EXPECT_EQ(
        phases->last(),
        R"({"phase":"stopped","code":-101,"reason":"makineden tam bir kare gelmedi, hat bu bit hızını taşımıyor","frames":0,"bitrateKbps":null,"fullscreen":false})");
}

// A termination that comes in after its stream was stopped and the next one started belongs to
// the old connection: the new stream stays live.
TEST_F(StreamStop, LateTerminationOfAnEarlierStreamLeavesTheNextOneRunning) {
    ASSERT_TRUE(start());
    // The test takes its own share of the handler, because the engine lets go of its own when the
    // stream stops.
    const std::shared_ptr<tessaline::SessionEventHandler> earlier = engine->last()->handler;
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(start());
    ASSERT_EQ(phases->last(), kLive);

    earlier->connection_terminated(-101);
    // A stop thread of the termination would end before only the stream's own three run again:
    // the stall watch, the host cursor and the transfer channel.
    ASSERT_TRUE(wait_until([this] { return manager->threads_running() == 3; }));
    EXPECT_TRUE(manager->connection_slot()->occupied());
    EXPECT_EQ(phases->last(), kLive);

    engine->terminate(-101);  // the running stream's own termination still ends it
    engine->join();
    EXPECT_TRUE(wait_phase(
        R"({"phase":"stopped","code":-101,"reason":"makineden tam bir kare gelmedi, hat bu bit hızını taşımıyor","frames":0,"bitrateKbps":12000,"fullscreen":false})"));
    EXPECT_FALSE(manager->connection_slot()->occupied());
}

// A worker's ticket is valid for one stream. Once the stop has made it outdated, `set_host_audio`
// through it returns false, so a late worker cannot write into the state of the next stream.
TEST_F(StreamStop, StopRetiresTheStreamsWorkersAndResetsItsSide) {
    ASSERT_TRUE(start());
    const StreamTicket stream = workers->last_stream;
    ASSERT_TRUE(stream.set_host_audio(HostAudioPresence::Present));
    EXPECT_EQ(manager->current_stream().host_audio(), HostAudioPresence::Present);
    // Hidden on purpose, so that the check after the stop proves the stop made the cursor visible
    // again.
    services->cursor_visible = false;
    // Taken after the start, so the difference of one counts the stop's reset alone.
    const int resets = services->transfer_resets;
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    EXPECT_FALSE(stream.current());
    EXPECT_TRUE(workers->wait_idle());
    EXPECT_EQ(manager->current_stream().host_audio(), HostAudioPresence::Unknown);
    // A worker of the stopped stream that still hears from the machine changes nothing.
    EXPECT_FALSE(stream.set_host_audio(HostAudioPresence::Absent));
    EXPECT_EQ(manager->current_stream().host_audio(), HostAudioPresence::Unknown);
    EXPECT_TRUE(services->cursor_visible);
    EXPECT_EQ(services->transfer_resets, resets + 1);
    EXPECT_EQ(services->frame_clears, 1);
    EXPECT_FALSE(engine->last()->handler);  // the engine released the callbacks
}

// A stop with end of session and no host means the last target. With a host given, the session is
// ended when that host is the last target, and otherwise one line is logged.
TEST_F(StreamStop, EndOfSessionRows) {
    const std::string kNotThisHost =
        "oturum kapatılmadı: son bağlanılan makine kapatılacak makine değil";
    struct Row {
        const char* name;
        bool start_first;
        bool end_session;
        std::optional<std::string> host;
        bool ended;          // end_host_session was called with the last target
        bool logs_not_this;  // the INFO line
    };
    const Row rows[] = {
        {"no end of session", true, false, std::nullopt, false, false},
        {"end of session, no host", true, true, std::nullopt, true, false},
        {"end of session, the target's host", true, true, "127.0.0.1", true, false},
        {"end of session, another host", true, true, "127.0.0.9", false, true},
        {"end of session, nothing ever started", false, true, std::nullopt, false, true},
    };
    for (const Row& row : rows) {
        // A new manager has no last target, which the row that starts nothing depends on.
        manager = build();
        ended_sessions.clear();
        if (row.start_first) {
            ASSERT_TRUE(start()) << row.name;
        }
        // Clients for both hosts are cached after the start, so the checks can tell which of them
        // the stop dropped.
        for (const std::string host : {"127.0.0.1", "127.0.0.9"})
            manager->store_host_client(host, *tessaline::host::HostClient::create(host, 47989));
        LogCapture logs;
        stop_stream(*manager, row.end_session, row.host, std::nullopt);
        EXPECT_EQ(ended_sessions.size(), row.ended ? 1u : 0u) << row.name;
        EXPECT_EQ(logs.has_message(kNotThisHost), row.logs_not_this) << row.name;
        EXPECT_EQ(manager->cached_host_client("127.0.0.1") == nullptr, row.ended) << row.name;
        // The client of the host named in the call is dropped even though no session was ended for
        // it. For a row without a host, comparing the empty optional gives false, so that client
        // must still be cached.
        EXPECT_EQ(manager->cached_host_client("127.0.0.9") == nullptr, row.host == "127.0.0.9")
            << row.name;
    }
}

// The last target outlives the stop, so a later stop can still end its session with no connection
// in the slot. A failure to end it is logged and does not turn the stopped phase into a failed
// one.
TEST_F(StreamStop, EndsTheLastTargetsSessionAfterAnEarlierStopAndLogsAFailure) {
    ASSERT_TRUE(start());
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    end_session_error = "makineye ulaşılamadı: x";
    LogCapture logs;
    stop_stream(*manager, true, std::nullopt, std::nullopt);
    ASSERT_EQ(ended_sessions.size(), 1u);
    EXPECT_EQ(ended_sessions[0].host, "127.0.0.1");
    EXPECT_TRUE(logs.has_message("oturum kapatılamadı: makineye ulaşılamadı: x"));
    EXPECT_EQ(phases->last(), kStoppedEmpty);
}

using StallWatch = StreamFixture;

TEST_F(StallWatch, PoorConnectionWithoutFramesFor5SecondsEndsWithMinus1001) {
    ASSERT_TRUE(start());
    // The watch's ticks move the virtual clock, so the poor connection is reported before the
    // frame: the five seconds are then counted from the frame alone, however late the report.
    manager->metrics()->metrics_begin({}, test_clock->now());
    engine->status(1);
    engine->join();
    // Read after the engine has delivered its report. The same instant is passed to the metrics,
    // so the frame's age and the watch's ticks are measured on one clock.
    const Instant decoded_at = test_clock->now();
    manager->metrics()->metrics_frame_submitted(submitted(1), decoded_at);
    manager->metrics()->metrics_frame_decoded(1, decoded_at);
    EXPECT_TRUE(wait_phase(
        R"({"phase":"stopped","code":-1001,"reason":"yayın dondu: kareler yarım geliyor, hat bu bit hızını artık taşımıyor","frames":1,"bitrateKbps":12000,"fullscreen":false})"));
    const auto waited = test_clock->now() - decoded_at;
    EXPECT_GE(waited, std::chrono::seconds(5));
    // With a tick every 500 ms, the first one at or past five seconds comes by 5.5 s. The rest
    // leaves room for one more tick.
    EXPECT_LT(waited, std::chrono::milliseconds(5500 + 500));
}

TEST_F(StallWatch, GoodConnectionNeverStalls) {
    ASSERT_TRUE(start());
    manager->metrics()->metrics_begin({}, test_clock->now());
    manager->metrics()->metrics_frame_submitted(submitted(1), test_clock->now());
    manager->metrics()->metrics_frame_decoded(1, test_clock->now());
    // Only a good report: a poor one first would let the watch's own ticks run 5 s of the test
    // clock before the good one arrives on a loaded machine.
    engine->status(0);
    engine->join();
    // The watch's own sleeps move this clock, so 60 s passing shows that it kept ticking. The last
    // frame is by then far older than five seconds, and the good connection alone keeps the stream
    // live.
    const Instant from = test_clock->now();
    // 120 ticks of the watch on the test clock; a loaded machine may take a while to run them.
    ASSERT_TRUE(wait_until([&] { return test_clock->now() - from >= std::chrono::seconds(60); },
                           std::chrono::seconds(60)));
    EXPECT_EQ(phases->last(), kLive);
}

// The loop is called directly on the test's thread, with no stream started. A poor connection and
// a frame 10 s old already meet the stall condition, so the outdated ticket is the one thing that
// keeps the first call silent. The second call, with the current ticket, reports -1001 and proves
// that the condition was met.
TEST_F(StallWatch, WatchOfARestartedStreamEndsSilently) {
    auto metrics = manager->metrics();
    metrics->metrics_begin({}, test_clock->now());
    metrics->metrics_frame_submitted(submitted(1), test_clock->now());
    metrics->metrics_frame_decoded(1, test_clock->now());
    metrics->set_connection_poor(true);
    test_clock->advance(std::chrono::seconds(10));
    // The second `begin()` makes the first ticket outdated, as a restart would.
    const StreamTicket earlier = manager->current_stream().begin();
    const StreamTicket restarted = manager->current_stream().begin();
    int reported = 0;
    stall_watch_loop(
        *manager, [&](std::int32_t) { ++reported; }, earlier, test_clock->clock());
    EXPECT_EQ(reported, 0);
    stall_watch_loop(
        *manager, [&](std::int32_t code) { reported = code; }, restarted, test_clock->clock());
    EXPECT_EQ(reported, -1001);
}

using pelsar::testing::threads_named;

// On the real clock the watch sleeps half a second between ticks: the end of the stream wakes
// it, and the manager does not go before its threads have.
TEST_F(StallWatch, IsNamedAndEndsWithTheManager) {
    manager = build(true);
    ASSERT_TRUE(start());
    EXPECT_EQ(manager->threads_running(), 3u);  // with the host cursor and transfer channel
    // A thread may not have taken its name yet when the start returns, so the count is polled.
    ASSERT_TRUE(wait_until([] { return threads_named("pelsar-stall-watch") == 1; }));
    // Drops the fixture's hold on the manager, so the threads must be gone by the next line.
    // `TearDown` allows for the null pointer.
    manager.reset();
    EXPECT_EQ(threads_named("pelsar-stall-watch"), 0);
}

// The host cursor and transfer channel run on named threads of the manager's, which joins them
// when it goes, whether or not the stream was stopped first.
TEST_F(StreamStart, TheStreamsChannelsRunOnTheManagersThreads) {
    for (const bool stopped : {false, true}) {
        manager = build();
        ASSERT_TRUE(start());
        for (const char* name : {"pelsar-host-cursor", "pelsar-transfer"})
            ASSERT_TRUE(wait_until([name] { return threads_named(name) == 1; })) << name;
        if (stopped) stop_stream(*manager, false, std::nullopt, std::nullopt);
        manager.reset();
        for (const char* name : {"pelsar-host-cursor", "pelsar-transfer"})
            EXPECT_EQ(threads_named(name), 0) << name << (stopped ? " after a stop" : "");
        EXPECT_EQ(workers->running->load(), 0);
    }
}

// Start, a host that closes at once and stream_stop from two threads, round after round: rounds
// with the termination alone, with both, and with the stops alone.
TEST_F(StreamStart, StressOfStartTerminationAndStop) {
    constexpr int kRounds = 3000;
    let_the_stop_finish_first();
    for (int round = 0; round < kRounds; ++round) {
        // The remainder picks the mix: round 0 has the termination alone, round 1 has both, round
        // 2 has the stops alone.
        const bool terminates = round % 3 != 2;
        const bool stops = round % 3 != 0;
        engine->terminate_at_once = terminates ? std::optional<std::int32_t>(-102) : std::nullopt;
        // Captured before any thread runs, so a stop that gets in first makes this start an
        // abandoned one instead of being missed.
        const EpochCapture epoch = manager->capture_start_epoch();
        tl::expected<void, StreamError> started;
        std::vector<std::thread> threads;
        threads.emplace_back([&] { started = start_stream(manager, target(), epoch); });
        auto stopper = [this] {
            // The epoch moves before the stop. In the other order, a start still in progress could
            // pass its check after the stop had found the slot empty, and go live.
            manager->advance_start_epoch();
            stop_stream(*manager, false, std::nullopt, std::nullopt);
        };
        if (stops) {
            threads.emplace_back(stopper);
            threads.emplace_back(stopper);
        }
        for (auto& t : threads) t.join();
        engine->join();
        ASSERT_TRUE(started || started.error().is(StreamErrorKind::Abandoned))
            << "round " << round << ": " << started.error().text();
        // The deadline is on the real clock, because the virtual one moves with the watch's ticks
        // and says nothing about how long the test has hung.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::holds_alternative<phase::Stopped>(manager->current_phase()) ||
               manager->connection_slot()->occupied()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "round " << round;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_TRUE(workers->wait_idle()) << "round " << round;
        // A termination's stop thread runs until its phase is stored.
        ASSERT_TRUE(wait_until([this] { return manager->threads_running() == 0; }))
            << "round " << round;
        // The last phase handed out must equal the one stored, even when several threads set
        // phases at once. Otherwise a listener would be left showing an old state.
        ASSERT_EQ(phases->last(), json::dump_compact(to_json(manager->current_phase())))
            << "round " << round;
    }
    engine->terminate_at_once.reset();
    // After all the rounds an ordinary start must still go live, so no leftover lock, epoch or
    // connection blocks it.
    ASSERT_TRUE(start());
    EXPECT_EQ(phases->last(), kLive);
}

// A manager built without one of its parts ends the program at once and names the part.
TEST(StreamManagerBuild, EachMissingPartIsAPanicNamingIt) {
    struct Row {
        const char* part;
        // Lambdas without captures convert to this plain function pointer.
        void (*drop)(StreamManagerParts&);
    };
    const Row rows[] = {
        {"services", [](StreamManagerParts& p) { p.services.reset(); }},
        {"open_session", [](StreamManagerParts& p) { p.open_session = nullptr; }},
        {"pair_with_pin", [](StreamManagerParts& p) { p.pair_with_pin = nullptr; }},
        {"end_host_session", [](StreamManagerParts& p) { p.end_host_session = nullptr; }},
        {"emit_phase", [](StreamManagerParts& p) { p.emit_phase = nullptr; }},
    };
    for (const Row& row : rows) {
        // Each row begins with a complete set, so the part it drops is the one that is missing.
        StreamManagerParts parts = fake_parts();
        row.drop(parts);
        // The statement runs in a child process, so ending the program there does not end the test
        // run. Both the exit code and the message on standard error have to match.
        EXPECT_EXIT(StreamManager{std::move(parts)}, ::testing::ExitedWithCode(kPanicExitCode),
                    std::string("stream manager built without ") + row.part)
            << row.part;
    }
}

}  // namespace
}  // namespace pelsar::stream::testing
