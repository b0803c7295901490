/*
 * Checks how start-up decides whether the previous run crashed, and what it queues if so. A test
 * leaves a marker file, and where needed queued reports and a fake log source, then runs
 * check_previous_session() once and compares the queue, the log lines and the renewed marker. The
 * marker's modification time against the boot time separates a system shutdown from a crash; its
 * start time decides whether a queued panic belongs to the crashed run. The fixture's members
 * carry the inputs, so they must be set before check(), and leave_marker() must come before
 * anything that uses marker_written_.
 */
#include "account/previous_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <regex>

#include "account/report_rules.h"
#include "base/app_state.h"
#include "data_dir_fixture.h"

namespace pelsar::account {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view kVersion = "0.1.69";
const std::regex kTimestamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");

struct CapturedLines : log::Layer {
    std::vector<std::pair<log::Level, std::string>> lines;
    void on_event(const log::Event& e) override {
        lines.emplace_back(e.level, std::string(e.message));
    }
};

// Stands in for the surroundings of a start-up: app version, log source, marker and boot time are
// all chosen by the test.
class PreviousSessionTest : public testing::DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        set_app_version(kVersion);
        // Both lambdas read the members when they are called, so a test can still set state_ or
        // tail_ after SetUp. Left empty, they mean that there is no log.
        logs_.file_state = [this] { return state_; };
        logs_.previous_run_tail = [this](std::size_t n) {
            asked_lines_ = n;
            return tail_;
        };
    }

    std::filesystem::path marker() const { return dir_ / "running"; }

    // A marker left by the previous run, last written `age` ago.
    void leave_marker(const std::string& content, Clock::duration age = 1h) {
        write(marker(), content);
        // The time is set after the content, since writing would set it to now again. It is split
        // into seconds and the nanoseconds left over, and used for both access and modification
        // time.
        const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(
            (Clock::now() - age).time_since_epoch());
        const timespec times[2] = {{when.count() / 1'000'000'000, when.count() % 1'000'000'000},
                                   {when.count() / 1'000'000'000, when.count() % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), times, 0), 0);
        // Taken from a second look at the clock, so it lies a moment after the file's own time.
        // The boot times in these tests are seconds or hours away from it.
        marker_written_ = Clock::now() - age;
    }

    // Runs the check with the report layer installed, as at start-up.
    void check(std::optional<Clock::time_point> booted_at) {
        // The dispatcher lasts only as long as this call. With the report layer in it, a warning
        // logged by the check could itself become a report, and the queue sizes below would show
        // that.
        log::ScopedDispatchForTesting scope(*log::Filter::parse("info"),
                                            {make_report_layer(), lines_});
        check_previous_session(logs_, booted_at);
    }
    // Booted a day before the marker was written: the system kept running, so the marker can only
    // mean a crash.
    void check_long_after_boot() { check(marker_written_ - 24h); }

    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : lines_->lines) out.push_back(text);
        return out;
    }

    LogSource logs_;
    std::optional<LogFileState> state_;
    std::optional<std::string> tail_;
    std::size_t asked_lines_ = 0;
    Clock::time_point marker_written_ = Clock::now();
    std::shared_ptr<CapturedLines> lines_ = std::make_shared<CapturedLines>();
};

// A failed ASSERT in here returns from this helper alone; the calling test goes on.
void expect_fresh_marker(const std::optional<std::string>& text) {
    ASSERT_TRUE(text);
    const std::regex form(R"re(\{"version":"0\.1\.69","startedAt":"([^"]+)"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*text, m, form)) << *text;
    EXPECT_TRUE(std::regex_match(m[1].str(), kTimestamp));
}

TEST_F(PreviousSessionTest, NoMarkerLeavesTheQueueAndWritesOne) {
    check(Clock::now() - 1h);
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
    expect_fresh_marker(read(marker()));
    struct stat st {};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    remove_running_marker();
    EXPECT_FALSE(std::filesystem::exists(marker()));
    remove_running_marker();  // nothing to remove: no failure
}

// The system booted 6 seconds after the marker was last written, so the run ended with the
// shutdown. The panic already in the queue is left unmarked and no entry is added.
TEST_F(PreviousSessionTest, MarkerFromBeforeTheBootIsNoCrash) {
    write_report_queue(queue_file(), {report("panic", "p")});
    leave_marker(R"({"version":"0.1.60","startedAt":"2000-01-01T00:00:00Z"})", 2h);
    check(marker_written_ + 6s);
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_FALSE(q[0].attach_log);
    EXPECT_EQ(logged(),
              std::vector<std::string>{"önceki oturum sistem kapanışıyla bitti; çökme sayılmadı"});
    expect_fresh_marker(read(marker()));
}

// A boot only 3 seconds after the marker is too close to prove a shutdown, while the 6 seconds of
// the test above are enough. An unknown boot time also counts as a crash.
TEST_F(PreviousSessionTest, BootTimeNearOrUnknownCountsAsCrash) {
    for (auto booted_at :
         {std::optional(marker_written_ + 3s), std::optional<Clock::time_point>()}) {
        std::filesystem::remove(queue_file());
        leave_marker("{}");
        // leave_marker() has just moved marker_written_, so the boot time is worked out again; the
        // value in the loop's list only tells known from unknown.
        check(booted_at ? std::optional(marker_written_ + 3s) : std::nullopt);
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_EQ(queue()[0].kind, "unclean_exit");
    }
}

// The run started at 10:00:00. The panic one second earlier belongs to an older run, and the one
// at exactly that time already counts. The error is the latest entry but is no panic, so it is not
// chosen.
TEST_F(PreviousSessionTest, PanicOfTheCrashedRunIsMarked) {
    auto old_panic = report("panic", "old", "PANİK eski", "2026-03-01T09:59:59Z");
    auto new_panic = report("panic", "new", "PANİK yeni", "2026-03-01T10:00:00Z");
    new_panic.context = ReportContext{{"x", "y"}};
    write_report_queue(queue_file(),
                       {old_panic, new_panic, report("error", "e", "m", "2026-03-01T11:00:00Z")});
    leave_marker(R"({"version":"0.1.68","startedAt":"2026-03-01T10:00:00Z"})");
    check_long_after_boot();
    const auto q = queue();
    ASSERT_EQ(q.size(), 3u);  // the WARN line logged under the lock did not become a report
    EXPECT_FALSE(q[0].attach_log);
    EXPECT_TRUE(q[1].attach_log);
    // The crash mark is added to the context that the panic already had; nothing in it is
    // replaced.
    EXPECT_EQ(q[1].context, (ReportContext{{"crashed", "1"}, {"x", "y"}}));
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "önceki oturum panikle çöktü; panik raporu günlükle gidecek"});
}

// The queued panic is an hour older than the start of the run, so it cannot explain the crash and
// a separate report is added. That report takes version and start time from the marker, its own
// time from the log file and its detail from the log's tail.
TEST_F(PreviousSessionTest, OnlyAnOlderPanicMeansAnUncleanExit) {
    write_report_queue(queue_file(), {report("panic", "old", "PANİK", "2026-03-01T09:00:00Z")});
    leave_marker(R"({"version":"0.1.68","startedAt":"2026-03-01T10:00:00Z","extra":1} )");
    state_ = LogFileState{true, 1234, 1'772'359'200};  // 2026-03-01T10:00:00Z
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "satır " + std::to_string(i) + " https://x.y/" + std::string(100, 'q') + "\n";
    tail_ = "  " + lines;
    check_long_after_boot();
    const auto q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_FALSE(q[0].attach_log);
    const QueuedReport& r = q[1];
    EXPECT_EQ(r.kind, "unclean_exit");
    EXPECT_EQ(r.code, "unclean_exit");
    EXPECT_EQ(r.message, "Önceki oturum düzgün kapanmadı (çökme).");
    EXPECT_EQ(asked_lines_, 200u);
    ASSERT_TRUE(r.detail);
    EXPECT_TRUE(r.detail->starts_with("satır 0 <url>\nsatır 1 <url>\n"))
        << *r.detail;  // trimmed first
    EXPECT_TRUE(r.detail->ends_with("\nsatır 163 <url>"))
        << *r.detail;  // cut at 20000, then scrubbed
    EXPECT_EQ(r.detail->find("https"), std::string::npos);
    EXPECT_EQ(r.at, "2026-03-01T10:00:00Z");
    // The version of the run that crashed, not the 0.1.69 that is running now.
    EXPECT_EQ(r.app_version, "0.1.68");
    EXPECT_TRUE(r.attach_log);
    EXPECT_EQ(r.context,
              (ReportContext{{"crashed", "1"}, {"sessionStartedAt", "2026-03-01T10:00:00Z"}}));
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "önceki oturum düzgün kapanmamış; çökme raporu kuyruğa alındı"});
    expect_fresh_marker(read(marker()));
}

// This text has nothing to trim or scrub, so the length after the cut shows exactly: 20000 of
// 30000 characters.
TEST_F(PreviousSessionTest, DetailIsCutToTwentyThousandCharacters) {
    tail_ = std::string(30'000, 'a');
    leave_marker("{}");
    check_long_after_boot();
    EXPECT_EQ(queue().at(0).detail, std::string(20'000, 'a'));
}

// Without a start time no panic can be ruled out by its age. The newest is the last in the queue:
// "b" is chosen although its timestamp is a year older than that of "a".
TEST_F(PreviousSessionTest, UnreadableMarkerMarksTheNewestPanicOfAnyTime) {
    write_report_queue(queue_file(), {report("panic", "a", "m", "2001-01-01T00:00:00Z"),
                                      report("panic", "b", "m", "2000-01-01T00:00:00Z")});
    leave_marker("{kırık");
    check_long_after_boot();
    EXPECT_FALSE(queue()[0].attach_log);
    EXPECT_TRUE(queue()[1].attach_log);
}

// A marker's presence is enough to report the crash. Missing values are made up for: the running
// version stands in for the old one, and the context goes without a start time.
TEST_F(PreviousSessionTest, MarkerWithoutValuesStillReportsTheCrash) {
    for (const char* content : {"{kırık", R"({"version":null})", "", R"({"version":1})"}) {
        std::filesystem::remove(queue_file());
        leave_marker(content);
        check_long_after_boot();
        const auto q = queue();
        ASSERT_EQ(q.size(), 1u) << content;
        EXPECT_EQ(q[0].app_version, kVersion) << content;
        EXPECT_EQ(q[0].context, (ReportContext{{"crashed", "1"}})) << content;
        EXPECT_FALSE(q[0].detail) << content;  // no log text
        EXPECT_TRUE(std::regex_match(q[0].at, kTimestamp));
    }
}

// The report of the crash is entry 21, so one has to go. The oldest error goes first, here entry
// "5", which moves "6" to index 5. With panics only, the oldest entry "0" goes instead.
TEST_F(PreviousSessionTest, FullQueueMakesRoomByTheCapRule) {
    std::vector<QueuedReport> full;
    for (int i = 0; i < 20; ++i)
        full.push_back(report(i == 5 || i == 9 ? "error" : "unclean_exit", std::to_string(i)));
    write_report_queue(queue_file(), full);
    leave_marker("{}");
    check_long_after_boot();
    auto q = queue();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q[5].id, "6");  // entry "5", the oldest error, is gone
    EXPECT_EQ(q.back().kind, "unclean_exit");

    for (auto& r : full) r.kind = "panic";
    write_report_queue(queue_file(), full);
    // A start in 2099 makes every queued panic too old, so a new report is added instead of one
    // being marked.
    leave_marker(R"({"startedAt":"2099-01-01T00:00:00Z"})");
    check_long_after_boot();
    q = queue();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q.front().id, "1");
}

// The blank before the 0 is trimmed, so this turns reporting off. The marker is still renewed, so
// the next start has a current one to judge by.
TEST_F(PreviousSessionTest, ReportingOffRenewsOnlyTheMarker) {
    ::setenv("PELSAR_REPORTS", " 0", 1);
    leave_marker(R"({"version":"old"})");
    check_long_after_boot();
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
    expect_fresh_marker(read(marker()));
}

// Unknown keys and null values are accepted, and null counts as absent. A repeated key, a value of
// the wrong type or text after the object makes the whole marker unreadable, not just that value.
TEST(Marker, ParseTable) {
    const struct {
        const char* text;
        bool readable;
        std::optional<std::string> version, started_at;
    } cases[] = {
        {R"({"version":"1.0","startedAt":"t"})", true, "1.0", "t"},
        {R"({"version":null} )", true, std::nullopt, std::nullopt},
        {R"({"other":[1]})", true, std::nullopt, std::nullopt},
        {"{}\n", true, std::nullopt, std::nullopt},
        {"", false, {}, {}},
        {"[]", false, {}, {}},
        {R"({"version":"a","version":"b"})", false, {}, {}},
        {R"({"version":"a"} x)", false, {}, {}},
        {R"({"startedAt":5})", false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto m = parse_marker(c.text);
        ASSERT_EQ(m.has_value(), c.readable) << c.text;
        if (m) {
            EXPECT_EQ(m->version, c.version) << c.text;
            EXPECT_EQ(m->started_at, c.started_at) << c.text;
        }
    }
}

TEST(BootTime, LiesInThePast) {
    const auto booted = boot_time();
    ASSERT_TRUE(booted);
    EXPECT_LT(*booted, Clock::now());
}

}  // namespace
}  // namespace pelsar::account
