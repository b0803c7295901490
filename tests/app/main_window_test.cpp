/*
 * Checks when the window drops its decorations, judged from environment variables alone, and how
 * the development title is built. Each row clears the variables, sets its own and asks once.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <map>

using namespace pelsar::app;

namespace {
// Every variable a row sets must be listed here, or it would leak into later rows; the developer's
// own session would also alter results.
const char* kVars[] = {"PELSAR_DECORATIONS",          "XDG_SESSION_TYPE", "WAYLAND_DISPLAY",
                       "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK",         "NIRI_SOCKET",
                       "XDG_CURRENT_DESKTOP"};
}

TEST(Decorations, SwitchThenTilingWaylandCompositors) {
    struct Case {
        std::map<std::string, std::string> env;
        bool remove;
    };
    // The switch wins whenever it is set, even empty, and is trimmed, so " 0\n" removes
    // decorations. Desktop names are split at colons, trimmed and compared without case: "GNOME:
    // SWAY " matches sway. An x11 session type overrules SWAYSOCK.
    const Case cases[] = {
        {{{"PELSAR_DECORATIONS", "0"}}, true},
        {{{"PELSAR_DECORATIONS", " 0\n"}}, true},
        {{{"PELSAR_DECORATIONS", ""}, {"XDG_SESSION_TYPE", "wayland"}, {"SWAYSOCK", "/s"}}, false},
        {{{"PELSAR_DECORATIONS", "1"}}, false},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME: SWAY "}}, true},
        {{{"XDG_SESSION_TYPE", "x11"}, {"SWAYSOCK", "/s"}}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"NIRI_SOCKET", "/n"}}, true},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, false},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "river:"}}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        for (const char* v : kVars) ::unsetenv(v);
        std::string shown;
        for (const auto& [k, v] : c.env) {
            ::setenv(k.c_str(), v.c_str(), 1);
            shown += k + "=" + v + " ";
        }
        EXPECT_EQ(should_remove_decorations(), c.remove) << shown;
    }
}

TEST(Decorations, DevelopmentTitleOnlyForDevelopmentServices) {
    EXPECT_EQ(development_title("0.1.69-dev.1", true), "Pelsár v0.1.69-dev.1");
    EXPECT_EQ(development_title("0.1.69", false), std::nullopt);
}
