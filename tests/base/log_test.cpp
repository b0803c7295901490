/*
 * Checks which events a filter string lets through and what a written line looks like. The format
 * case sends real log calls through a dispatch that lasts as long as the test's scope, into a
 * layer that renders each event with a fixed time, so that lines can be compared whole.
 */
#include "base/log.h"

#include <gtest/gtest.h>

using namespace pelsar;
using log::Level;

namespace {

struct Capture : log::Layer {
    std::vector<std::string> lines;
    void on_event(const log::Event& e) override {
        std::string line;
        // The time is given in microseconds since 1970: 1,767,225,600 seconds and 42 microseconds.
        log::format_line(line, e, 1'767'225'600'000'042);  // 2026-01-01T00:00:00.000042Z
        lines.push_back(line);
    }
};

}  // namespace

TEST(LogFilter, LongestTargetPrefixDecides) {
    auto f = log::Filter::parse("warn,pelsar_desktop_lib=debug,pelsar_desktop_lib::stream=error");
    ASSERT_TRUE(f);
    struct Case {
        Level level;
        const char* target;
        bool on;
    };
    // "pelsar_desktop_lib::stream::session" fits two directives; the longer one, "error", wins, so
    // a warning is refused that "debug" would have let through. "tessaline" fits neither and falls
    // to the bare "warn".
    const Case cases[] = {
        {Level::Info, "tessaline", false},
        {Level::Warn, "tessaline", true},
        {Level::Debug, "pelsar_desktop_lib::instance", true},
        {Level::Trace, "pelsar_desktop_lib", false},
        {Level::Warn, "pelsar_desktop_lib::stream::session", false},
        {Level::Error, "pelsar_desktop_lib::stream", true},
    };
    for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target;
}

TEST(LogFilter, BadDirectivesFallBackAndOffSilences) {
    // One malformed directive voids the whole string: "ui=info,bad{" is refused although its first
    // half is good.
    for (const char* bad : {"", "x=loud", "a=b=c", "a b=info", "=info", "ui=info,bad{"}) {
        EXPECT_FALSE(log::Filter::parse(bad)) << bad;
    }
    auto off = log::Filter::parse("off");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled(Level::Error, "x"));
    EXPECT_FALSE(off->max_level());
    auto only = log::Filter::parse("ui=INFO");
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->enabled(Level::Info, "ui"));
    EXPECT_FALSE(only->enabled(Level::Error, "other"));  // no default directive: nothing else
    EXPECT_EQ(only->max_level(), Level::Info);
}

TEST(LogFormat, LineMatchesTheFixedLayout) {
    auto capture = std::make_shared<Capture>();
    log::ScopedDispatchForTesting scope(*log::Filter::parse("trace"), {capture});
    log::info("pelsar_desktop_lib", "günlük dosyası: {}", "/tmp/x.log");
    log::emit(Level::Warn, "pelsar_desktop_lib::instance", "tek örnek kilidi kurulamadı",
              {log::field("error", 5)});
    {
        // Open spans are written before the target, outermost first, with fields in braces. Both
        // end with the block, so the "after" line carries neither.
        log::Span outer("send_http", {{"url", "/serverinfo"}});
        log::Span inner("with_certificates");
        log::error("tessaline", "boom");
    }
    log::trace("t", "after");
    ASSERT_EQ(capture->lines.size(), 4u);
    EXPECT_EQ(capture->lines[0],
              "2026-01-01T00:00:00.000042Z  INFO pelsar_desktop_lib: günlük dosyası: /tmp/x.log\n");
    EXPECT_EQ(capture->lines[1],
              "2026-01-01T00:00:00.000042Z  WARN pelsar_desktop_lib::instance: tek örnek kilidi "
              "kurulamadı error=5\n");
    EXPECT_EQ(capture->lines[2],
              "2026-01-01T00:00:00.000042Z ERROR send_http{url=/serverinfo}:with_certificates: "
              "tessaline: boom\n");
    EXPECT_EQ(capture->lines[3], "2026-01-01T00:00:00.000042Z TRACE t: after\n");
}
