/*
 * Checks the rules that turn log lines into queued problem reports. The first tests call the plain
 * functions with tables: which kind of report a line makes, how a message is reduced to a
 * signature, and when a report folds into one already queued. The fixture tests then send real log
 * calls through the installed report layer and look at the queue and the notifications. They count
 * on an empty queue at the start, while the notification counter runs on for the whole process and
 * is compared only as a difference.
 */
#include "account/report_rules.h"

#include <gtest/gtest.h>
#include <atomic>
#include <future>

#include "base/app_state.h"
#include "data_dir_fixture.h"

namespace pelsar::account {
namespace {

using log::Level;

struct CountingHandle : AppHandle {
    std::atomic<int> queued{0};
    tl::expected<void, std::string> emit(std::string_view event,
                                         const json::Value& payload) override {
        // The payload has to be null as well: the right event name with other data is not counted,
        // so notified() checks both.
        if (event == "client-report-queued" && payload.is_null()) ++queued;
        return {};
    }
    void show_main_window() override {}
};

// The app handle is set once per process; every test of this program shares this one.
CountingHandle& handle() {
    // The static shared pointer keeps the handle alive for the rest of the process, so the
    // returned reference stays valid between tests.
    static const auto h = [] {
        auto made = std::make_shared<CountingHandle>();
        set_app_handle(made);
        return made;
    }();
    return *h;
}

class ReportLayerTest : public testing::DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        // The counter is never reset, so each test remembers where it stood and notified()
        // subtracts that.
        before_ = handle().queued.load();
    }
    int notified() const { return handle().queued.load() - before_; }

    // Built with the fixture object, before SetUp runs. The "info" level lets info lines through
    // to the layer, so a missing report for one is the layer's own decision.
    log::ScopedDispatchForTesting dispatch_{*log::Filter::parse("info"), {make_report_layer()}};
    int before_ = 0;
};

// Level, target and text decide together. The same upload failure text is ignored under "ui" but
// reported under "stream", and a capital H is enough to make it a report again. A warning from
// glib::gio is dropped where an error is kept. The panic word counts only with its dotted capital
// İ, at either level.
TEST(ReportRules, Classification) {
    const struct {
        bool is_error;
        const char* target;
        const char* text;
        std::optional<std::string_view> kind;
    } cases[] = {
        {true, "pelsar_desktop_lib::update", "failed to check for updates: 500", std::nullopt},
        {false, "stream", "failed to check for updates", std::nullopt},
        {false, "ui", "hata raporu gönderilemedi", std::nullopt},
        {true, "ui", "günlük paketi yüklenemedi", std::nullopt},
        {false, "ui", "Hata raporu gönderilemedi", "error"},
        {false, "stream", "hata raporu gönderilemedi", "error"},
        {false, "ui", "ekran açılamadı", "error"},
        {false, "glib::gio", "uyarı", std::nullopt},
        {true, "glib::gio", "hata", "error"},
        {false, "stream", "bağlantı koptu", "error"},
        {false, "pelsar_desktop_lib::link", "yol değişti", "error"},
        {true, "pelsar_desktop_lib::logging", "PANİK a.cpp:1:2: x", "panic"},
        {false, "pelsar_desktop_lib::logging", "PANİK", "panic"},
        {true, "pelsar_desktop_lib::logging", "PANIK ascii", "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_log_event(c.is_error, c.target, c.text), c.kind)
            << c.target << " " << c.text;
    }
}

// Each run of ASCII digits becomes a single #, whatever its length: "v1.2.30" has three runs and
// gives "v#.#.#".
TEST(ReportRules, Signature) {
    EXPECT_EQ(message_signature("hata 404: 12 deneme, 3s"), "hata #: # deneme, #s");
    EXPECT_EQ(message_signature("v1.2.30"), "v#.#.#");
    EXPECT_EQ(message_signature("٣ rakam"), "٣ rakam");  // only ASCII digits count
    EXPECT_EQ(message_signature(""), "");
}

// A report without a usable count stands for one occurrence, so the next one makes it 2. A leading
// plus and zeros are accepted ("007" is 7, then 8), while a minus, stray characters or a number
// beyond 64 bits count as unusable.
TEST(ReportRules, RepeatCountTable) {
    const struct {
        std::optional<std::string> stored;
        const char* next;
    } cases[] = {
        {std::nullopt, "2"},
        {"2", "3"},
        {"+7", "8"},
        {"007", "8"},
        {"-3", "2"},
        {"abc", "2"},
        {"+", "2"},
        {"-", "2"},
        {"", "2"},
        {"3 ", "2"},
        {"++3", "2"},
        {"99999999999999999999", "2"},
        {"18446744073709551614", "18446744073709551615"},
        {"18446744073709551615", "18446744073709551615"},  // saturates instead of wrapping to 0
    };
    for (const auto& c : cases) {
        QueuedReport first{"i", "error", "c", "bağlantı 1 kez koptu", std::nullopt, "t1",
                           "v", false,   {}};
        // With nothing stored the first report has no context at all, so the merge has to create
        // one.
        if (c.stored) first.context = ReportContext{{"repeat", *c.stored}};
        std::vector<QueuedReport> queue{first};
        QueuedReport again = first;
        again.id = "j";
        // 1 and 22 differ in value and length, but both messages have the signature "bağlantı #
        // kez koptu", so they match.
        again.message = "bağlantı 22 kez koptu";
        again.at = "t2";
        ASSERT_TRUE(merge_repeated_report(queue, again)) << c.stored.value_or("(none)");
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].context->at("repeat"), c.next) << c.stored.value_or("(none)");
        EXPECT_EQ(queue[0].context->at("last"), "t2");
        // The merge keeps the first report's id, text and time; only the count and the time of the
        // latest repeat are added.
        EXPECT_EQ(queue[0].id, "i");
        EXPECT_EQ(queue[0].message, "bağlantı 1 kez koptu");
        EXPECT_EQ(queue[0].at, "t1");
    }
}

TEST(ReportRules, WhatDoesNotMerge) {
    const QueuedReport base{"i", "error",      "c",   "hata 1", std::nullopt,
                            "t", std::nullopt, false, {}};
    // Copies the base and changes one field, so each refusal below can be put down to that field
    // alone.
    auto with = [&](auto change) {
        QueuedReport r = base;
        change(r);
        return r;
    };
    const QueuedReport fresh[] = {
        with([](QueuedReport& r) { r.code = "d"; }),
        with([](QueuedReport& r) { r.code.reset(); }),
        with([](QueuedReport& r) { r.kind = "panic"; }),
        with([](QueuedReport& r) { r.message = "hata x"; }),
    };
    for (const QueuedReport& r : fresh) {
        std::vector<QueuedReport> queue{base};
        EXPECT_FALSE(merge_repeated_report(queue, r)) << r.message;
        EXPECT_FALSE(queue[0].context);
    }
    // The report is compared with itself, so every field is equal and only its kind can stop the
    // merge.
    std::vector<QueuedReport> panics{with([](QueuedReport& r) { r.kind = "panic"; })};
    EXPECT_FALSE(merge_repeated_report(panics, panics[0]));  // an earlier panic is no match either
}

TEST_F(ReportLayerTest, PanicLineBecomesPanicReportWithoutNotification) {
    log::error("pelsar_desktop_lib::logging",
               "PANİK src/a.cpp:10:5: patladı\r\n  0: çağrı\n  1: kök");
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, "panic");
    EXPECT_EQ(q[0].code, "pelsar_desktop_lib::logging");
    // The message is the first line without its carriage return; the whole text, line ends
    // included, goes to the detail.
    EXPECT_EQ(q[0].message, "PANİK src/a.cpp:10:5: patladı");
    EXPECT_EQ(q[0].detail, "PANİK src/a.cpp:10:5: patladı\r\n  0: çağrı\n  1: kök");
    EXPECT_FALSE(q[0].context);
    EXPECT_EQ(notified(), 0);
}

TEST_F(ReportLayerTest, WarnAndErrorEvents) {
    log::warn("stream", "akış durdu");
    log::warn("glib::gio", "yabancı uyarı");
    log::error("glib::gio", "yabancı hata");
    // Of the five lines, this one and the glib::gio warning leave no report, which gives the three
    // below.
    log::info("stream", "bilgi");
    log::warn("pelsar_desktop_lib::x", "\nikinci satır");
    const auto q = queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].code, "stream");
    EXPECT_EQ(q[0].context, (ReportContext{{"level", "warn"}}));
    EXPECT_EQ(q[0].detail, std::nullopt);
    EXPECT_EQ(q[1].code, "glib::gio");
    EXPECT_EQ(q[1].message, "yabancı hata");
    EXPECT_FALSE(q[1].context);
    // The text starts with a line break, so its first line is empty; the report is still queued
    // and notified.
    EXPECT_EQ(q[2].message, "");
    EXPECT_EQ(notified(), 3);
}

TEST_F(ReportLayerTest, RepeatsAreCountedOnTheFirstReport) {
    // All three lines share the signature "kod # ile bitti". The first is stored without a count,
    // the second sets it to 2 and the third to 3.
    for (int i : {3, 14, 159}) log::error("stream", "kod {} ile bitti", i);
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, "kod 3 ile bitti");
    EXPECT_EQ(q[0].context->at("repeat"), "3");
    // A repeat that only raises the count is notified just like a new report.
    EXPECT_EQ(notified(), 3);
}

// A page sending bad command bodies at different offsets fills one report, not the whole queue.
TEST_F(ReportLayerTest, OneKindOfBadCommandBodyIsOneReport) {
    for (int at = 1; at <= 30; ++at) {
        log::warn("pelsar_desktop_lib::shell",
                  "komut isteği okunamadı: invalid JSON body: parse_error.101 at byte {}", at);
    }
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].context->at("repeat"), "30");
}

TEST_F(ReportLayerTest, NothingQueuedNorNotifiedWhenReportingIsOff) {
    ::setenv("PELSAR_REPORTS", "0", 1);
    // The variable was set after the layer had been built, so the setting must still take effect
    // at this point.
    log::error("stream", "x");
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
    EXPECT_EQ(notified(), 0);
}

TEST_F(ReportLayerTest, WarnUnderTheQueueLockIsDroppedWithoutBlocking) {
    auto done = std::async(std::launch::async, [] {
        auto lock = ReportQueueLock::acquire();
        // Logged by the thread that already holds the queue lock: a layer that waited for the lock
        // would be waiting for itself.
        log::warn("stream", "kilit altında uyarı");
        // Confirms that the lock was really held; otherwise the missing queue file would prove
        // nothing about dropping.
        return lock.has_value();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
    log::warn("stream", "kilit bırakıldıktan sonra");  // another moment, same thread kind: queued
    EXPECT_EQ(queue().size(), 1u);
}

}  // namespace
}  // namespace pelsar::account
