#include "app/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "test_env.h"

using namespace pelsar;
using app::LogFileState;
using test::TempEnv;

namespace {
std::filesystem::path log_path(const TempEnv& env) {
    return env.data_dir() / "pelsar-desktop.log";
}
std::filesystem::path old_path(const TempEnv& env) {
    return env.data_dir() / "pelsar-desktop.log.1";
}
}  // namespace

TEST(LogRotation, OnlyAFileAboveFourMebibytesMoves) {
    TempEnv env;
    test::write_file(old_path(env), "older generation");
    test::write_file(log_path(env), std::string(app::kLogRotateAbove, 'a'));
    app::rotate_log_file(log_path(env));
    EXPECT_EQ(std::filesystem::file_size(log_path(env)), app::kLogRotateAbove);
    EXPECT_EQ(test::read_file(old_path(env)), "older generation");

    test::write_file(log_path(env), std::string(app::kLogRotateAbove + 1, 'b'));
    app::rotate_log_file(log_path(env));
    EXPECT_FALSE(std::filesystem::exists(log_path(env)));
    EXPECT_EQ(std::filesystem::file_size(old_path(env)), app::kLogRotateAbove + 1);
}

TEST(LogInit, WritesTheLocationLineToFileAndStderrWithoutColour) {
    TempEnv env;
    test::write_file(log_path(env), std::string(app::kLogRotateAbove + 1, 'x'));
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("PELSAR_LOG", "not a filter{", 1);  // falls back to "info"
            app::record_log_file_state();
            app::init_logging();
            log::debug("pelsar_desktop_lib", "hidden");
            log::warn("pelsar_desktop_lib::stream", "görünür");
            const std::string text = test::read_file(log_path(env));
            std::fprintf(stderr, "FILE[%s]", text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Z  INFO pelsar_desktop_lib: günlük dosyası: .*pelsar-desktop.log\n"
        ".*Z  WARN pelsar_desktop_lib::stream: görünür\n"
        "FILE\\[[-0-9T:.]+Z  INFO pelsar_desktop_lib: günlük dosyası: [^\n]*\n"
        "[-0-9T:.]+Z  WARN pelsar_desktop_lib::stream: görünür\n\\]");
    // The oversized file became the previous generation before the new one was opened.
    EXPECT_EQ(std::filesystem::file_size(old_path(env)), app::kLogRotateAbove + 1);
}

TEST(LogInit, NoDataFolderMeansStderrOnly) {
    TempEnv env;
    EXPECT_EXIT(
        {
            ::setenv("LOCALAPPDATA", "/proc/nonexistent-pelsar", 1);
            app::init_logging();
            std::exit(app::read_log_file(10).has_value() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        " WARN pelsar_desktop_lib: günlük dosyası açılamadı; yalnız stderr'e yazılıyor\n");
}

TEST(LogPanic, GoesIntoTheLogThenThePreviousHookRuns) {
    TempEnv env;
    EXPECT_EXIT(
        {
            app::init_logging();
            panic_without_text();
        },
        ::testing::ExitedWithCode(101),
        "ERROR pelsar_desktop_lib::logging: PANİK tests/app/logging_test.cpp:[0-9]+:[0-9]+: "
        "\\(metinsiz\\)\n  0: .*panicked at tests/app/logging_test.cpp");
    const std::string text = test::read_file(log_path(env));
    EXPECT_THAT(text, ::testing::HasSubstr("PANİK tests/app/logging_test.cpp"));
}

TEST(LogReaders, LastLinesRule) {
    struct Case {
        std::string text;
        std::size_t max;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"", 5, std::nullopt},     {"a\nb\nc\n", 2, "b\nc"}, {"a\r\nb\r\n", 5, "a\nb"},
        {"a\nlast", 5, "a\nlast"}, {"\n\n\n", 5, "\n\n"},  // three empty lines
        {"x\r\r\n", 1, "x\r"},                             // only one CR before the LF goes
    };
    for (const auto& c : cases) EXPECT_EQ(app::last_lines(c.text, c.max), c.want) << c.text;
}

TEST(LogReaders, PreviousRunIsTheFirstBytesOrTheOlderFile) {
    TempEnv env;
    test::write_file(log_path(env), "old 1\nold 2\ncurrent run\n");
    const LogFileState grown{true, 12, 0};  // "old 1\nold 2\n"
    EXPECT_EQ(app::collect_previous_run_log(grown, 200), "old 1\nold 2");

    // Shorter than recorded: the file was rotated at this start, the older file is the run.
    test::write_file(old_path(env), "rotated \xC3\n");  // an invalid byte is replaced
    const LogFileState rotated{true, 4'194'305, 0};
    EXPECT_EQ(app::collect_previous_run_log(rotated, 200), "rotated \xEF\xBF\xBD");

    const LogFileState empty{true, 0, 0};
    EXPECT_EQ(app::collect_previous_run_log(empty, 200), std::nullopt);

    // Not recorded, or no file at start: the whole current file, which must be UTF-8.
    EXPECT_EQ(app::collect_previous_run_log(std::nullopt, 1), "current run");
    test::write_file(log_path(env), "bad \xC3\n");
    EXPECT_EQ(app::collect_previous_run_log(LogFileState{}, 1), std::nullopt);

    std::filesystem::remove(old_path(env));
    EXPECT_EQ(app::collect_previous_run_log(rotated, 200), std::nullopt);
}

TEST(LogReaders, SessionTextJoinsBothFilesUnderHeadersAndKeepsTheTail) {
    TempEnv env;
    const std::string h1 = "===== önceki oturum (pelsar-desktop.log.1) =====\n";
    const std::string h2 = "\n===== bugünkü oturum (pelsar-desktop.log) =====\n";
    ASSERT_EQ(h1.size(), 50u);
    ASSERT_EQ(h2.size(), 51u);

    test::write_file(log_path(env), "now\n");
    EXPECT_EQ(app::session_log_text(1000), "now\n");  // no older file: no headers

    test::write_file(old_path(env), "before\n");
    EXPECT_EQ(app::session_log_text(1000), h1 + "before\n" + h2 + "now\n");

    test::write_file(log_path(env), "");
    EXPECT_EQ(app::session_log_text(1000), h1 + "before\n" + h2);

    // A limit smaller than the current file: only its tail, no header survives.
    test::write_file(log_path(env), "0123456789");
    EXPECT_EQ(app::session_log_text(4), "6789");

    // A two-byte character straddling the cut is dropped whole.
    test::write_file(log_path(env), "a\xC3\xA7z");  // aa çz: cut at 2 lands inside ç
    EXPECT_EQ(app::session_log_text(2), "z");

    // An older file that is not UTF-8 counts as empty.
    test::write_file(log_path(env), "now\n");
    test::write_file(old_path(env), "\xFF");
    EXPECT_EQ(app::session_log_text(1000), "now\n");
}
