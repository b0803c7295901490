/*
 * Checks how a screen's refresh rate becomes whole hertz in JSON and log text, and which addresses
 * a window may navigate to. The rate test works on plain values, while the screen list test needs
 * a real display and skips itself without one. The tests that look at log output put a Capture
 * layer behind a scoped dispatcher at the info filter, run the code, then compare the lines it
 * collected.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "app/monitors.h"
#include "app/navigation_guard.h"
#include "base/log.h"

using namespace pelsar;
using namespace pelsar::app;

namespace {
struct Capture : log::Layer {
    std::vector<std::string> lines;
    void on_event(const log::Event& e) override {
        std::string line;
        log::format_line(line, e, 0);
        // The cut takes the timestamp up to its Z and one space, so the rest starts with the level
        // padded to five characters, as in " INFO". The final newline stays in the line.
        lines.push_back(line.substr(28));  // without the timestamp
    }
};
}  // namespace

TEST(Monitors, RatesRoundToHertzAndTheHardwareDefaultIsNone) {
    struct Case {
        int millihertz;
        std::optional<std::uint32_t> hz;
    };
    // The rate goes to the nearest hertz, so 59940 gives 60 and 143856 gives 144. A result of 0 or
    // 1 means no rate: 1499 rounds to 1 and is dropped, 1500 rounds to 2 and stays.
    const Case cases[] = {{0, std::nullopt}, {1000, std::nullopt}, {1499, std::nullopt},
                          {1500, 2u},        {59940, 60u},         {143856, 144u}};
    for (const auto& c : cases) {
        EXPECT_EQ(monitor_entry({1920, 1080, c.millihertz}).refresh_hz, c.hz) << c.millihertz;
    }
    EXPECT_EQ(monitor_log_text({1920, 1080, 144u}), "1920x1080@144Hz");
    EXPECT_EQ(monitor_log_text({1920, 1080, std::nullopt}), "1920x1080");
    EXPECT_EQ(
        json::dump_compact(monitors_json({{2560, 1440, 165u}, {1920, 1080, std::nullopt}})),
        R"([{"width":2560,"height":1440,"refreshHz":165},{"width":1920,"height":1080,"refreshHz":null}])");
}

TEST(Monitors, ListsTheScreensOfTheDisplay) {
    if (!gdk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display (the GUI suite runs under Xvfb)";
    auto capture = std::make_shared<Capture>();
    log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {capture});
    auto result = display_monitors(gdk_display_get_default());
    ASSERT_TRUE(result);
    ASSERT_GE(result->size(), 1u);
    EXPECT_GT((*result)[0]["width"].get<int>(), 0);
    ASSERT_EQ(capture->lines.size(), 1u);
    // rfind with position 0 is a prefix test; the rest of the line depends on the machine's
    // screens.
    EXPECT_EQ(capture->lines[0].rfind(" INFO stream: monitörler okundu: ", 0), 0u)
        << capture->lines[0];
}

TEST(NavigationGuard, KeepsTheMainWindowOnTheEmbeddedUi) {
    auto capture = std::make_shared<Capture>();
    log::ScopedDispatchForTesting scope(*log::Filter::parse("info"), {capture});
    struct Case {
        const char* label;
        const char* address;
        bool allow, emit;
        const char* logged;
    };
    // Of the refused addresses, just the https one is passed on for opening outside. The log names
    // scheme and host without path or query, so id=1 stays out of it, and a missing host shows as
    // "-".
    const Case cases[] = {
        {"main", "pelsar://localhost/machines/abc", true, false, nullptr},
        {"main", "about:blank", true, false, nullptr},
        {"main", "https://pay.example.com/checkout?id=1", false, true,
         "scheme=https host=pay.example.com"},
        {"main", "http://example.com/", false, false, "scheme=http host=example.com"},
        {"main", "http://localhost/", false, false, "scheme=http host=localhost"},
        {"main", "mailto:help@pelsar.app", false, false, "scheme=mailto host=-"},
        {"main", "file:///etc/passwd", false, false, "scheme=file host=-"},
        {"login", "https://accounts.example.com/", true, false, nullptr},
    };
    for (const auto& c : cases) {
        // One capture serves all rows, so earlier lines must go before this row's are counted.
        capture->lines.clear();
        const auto d = guard_navigation(c.label, c.address);
        EXPECT_EQ(d.allow, c.allow) << c.address;
        EXPECT_EQ(d.emit_external, c.emit) << c.address;
        if (c.logged) {
            ASSERT_EQ(capture->lines.size(), 1u) << c.address;
            EXPECT_EQ(
                capture->lines[0],
                std::string(" WARN navigation: ana pencerenin dış adrese gitmesi engellendi ") +
                    c.logged + "\n");
        } else {
            EXPECT_TRUE(capture->lines.empty()) << c.address;
        }
    }
}
