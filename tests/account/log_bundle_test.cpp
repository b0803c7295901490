/*
 * Checks the two ways log text leaves the program: as a bundle built from the session log, and as
 * lines that the user interface hands over for logging. The bundle tests replace the log source
 * with a lambda and inspect the scrubbed content and its JSON form. The line tests install a
 * dispatcher for the length of a scope, call write_client_log_line() and look at what reached the
 * layer or the report queue.
 */
#include "account/log_bundle.h"

#include <gtest/gtest.h>

#include "account/install_id.h"
#include "account/report_rules.h"
#include "account/ui_log.h"
#include "data_dir_fixture.h"

namespace pelsar::account {
namespace {

using log::Level;

// Copies the event's texts into strings of its own, so they can be compared after the logging call
// has returned.
struct Capture : log::Layer {
    struct Line {
        Level level;
        std::string target, message;
    };
    std::vector<Line> lines;
    void on_event(const log::Event& e) override {
        lines.push_back({e.level, std::string(e.target), std::string(e.message)});
    }
};

class LogBundleTest : public testing::DataDirTest {};

TEST_F(LogBundleTest, ScrubbedTextWithoutNulAndTheInstallId) {
    std::size_t asked = 0;
    LogSource logs;
    logs.session_text = [&](std::size_t limit) {
        asked = limit;
        // The explicit length keeps the string from ending at the first NUL: 19 written characters
        // plus the literal's own terminator make 20. Every NUL has to be gone from the content.
        return std::string("a\0b https://x.y/z\n\0", 20);
    };
    const LogBundle bundle = build_log_bundle(logs);
    // The limit is 2 MiB, 2 * 1024 * 1024 bytes.
    EXPECT_EQ(asked, 2'097'152u);
    EXPECT_EQ(bundle.content, "ab <url>\n");
    EXPECT_EQ(bundle.install_id, load_install_id());
    // The whole text is compared, so the order of the keys counts as well.
    EXPECT_EQ(json::dump_compact(to_json(bundle)),
              R"({"installId":")" + bundle.install_id +
                  R"(","platform":"linux","content":"ab <url>\n"})");

    logs.session_text = [](std::size_t) { return std::string(); };
    EXPECT_EQ(build_log_bundle(logs).content, "");
}

TEST(UiLogLine, LevelAndLineShape) {
    // "ş" takes two bytes in UTF-8. Cutting 600 of them to 500 shows that the limit counts
    // characters; the kept line is 1000 bytes long.
    std::string six_hundred;
    for (int i = 0; i < 600; ++i) six_hundred += "ş";
    std::string five_hundred;
    for (int i = 0; i < 500; ++i) five_hundred += "ş";
    // Level names are matched in lower case only, and a name other than "warn" or "error" is
    // logged as Info. Each line break character becomes one blank, so "\r\n" leaves two, and outer
    // blanks stay.
    const struct {
        const char* level;
        std::string message;
        Level logged;
        std::string line;
    } cases[] = {
        {"warn", "iki\r\nkelime", Level::Warn, "iki  kelime"},
        {"WARN", "iki\r\nkelime", Level::Info, "iki  kelime"},
        {"error", "\nsahte satır\n", Level::Error, " sahte satır "},
        {"debug", " boşluk kalır ", Level::Info, " boşluk kalır "},
        {"", "x", Level::Info, "x"},
        {"info", six_hundred, Level::Info, five_hundred},
    };
    for (const auto& c : cases) {
        auto capture = std::make_shared<Capture>();
        // The filter passes Info and above, so the "debug" case arrives only because it is logged
        // as Info.
        log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {capture});
        write_client_log_line(c.level, c.message);
        ASSERT_EQ(capture->lines.size(), 1u) << c.level;
        EXPECT_EQ(capture->lines[0].level, c.logged) << c.level;
        EXPECT_EQ(capture->lines[0].target, "ui");
        EXPECT_EQ(capture->lines[0].message, c.line) << c.level;
    }
}

// All three lines are loud enough to become reports, yet the two about a failed report or bundle
// upload are left out. Without that exception a failing upload would itself fill the queue.
TEST_F(LogBundleTest, UiWarningsBecomeReportsExceptUploadNotes) {
    log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {make_report_layer()});
    write_client_log_line("warn", "hata raporu gönderilemedi");
    write_client_log_line("error", "günlük paketi yüklenemedi");
    write_client_log_line("warn", "ekran çizilemedi");
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].code, "ui");
    EXPECT_EQ(q[0].message, "ekran çizilemedi");
}

}  // namespace
}  // namespace pelsar::account
