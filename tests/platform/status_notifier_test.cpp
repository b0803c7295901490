/*
 * Checks the byte order of tray icon pixels, and that create() yields no item when the session bus
 * address leads nowhere.
 */
#include <gtest/gtest.h>

#include "platform/status_notifier.h"

using namespace pelsar::platform;

TEST(StatusNotifier, IconPixmapIsArgbInNetworkOrder) {
    EXPECT_EQ(argb_from_rgba({0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd}),
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
}

TEST(StatusNotifier, WithoutASessionBusTheIconIsNotBuilt) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto item = StatusNotifierItem::create("id", "title", {}, std::nullopt, {});
    EXPECT_FALSE(item);
    // Three bytes cannot fill 2×2 pixels, which take 16 at four each.
    auto bad_icon = StatusNotifierItem::create("id", "title", {}, TrayImage{2, 2, {1, 2, 3}}, {});
    EXPECT_FALSE(bad_icon);
}
