// The notification-area icon of this build: a StatusNotifierItem on the session bus with its menu
// served over com.canonical.dbusmenu, registered with the desktop's StatusNotifierWatcher.
// Created, changed and destroyed on the thread that runs the default main context (the main
// thread); its callbacks run there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::platform {

struct TrayMenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;  // what a choice of the item reports; separators have none
    std::string label;
    bool enabled = true;
};

struct TrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

// What the host did on the icon. The host's primary action is a left click; its secondary
// action a middle click; a context-menu request a right click.
struct TrayIconEvent {
    enum class Button { Left, Middle, Right };
    enum class Kind { Click, Scroll };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    bool released = true;
};

struct TrayCallbacks {
    std::function<void(const TrayIconEvent&)> on_icon;
    std::function<void(const std::string& id)> on_menu;
};

class StatusNotifierItem {
  public:
    // Exports the item and its menu and registers it with the watcher; fails when there is no
    // session bus or no watcher takes the registration.
    static tl::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
        std::string id, std::string title, std::vector<TrayMenuEntry> menu,
        std::optional<TrayImage> icon, TrayCallbacks callbacks);

    virtual ~StatusNotifierItem() = default;
    // Replaces the whole menu; choices of items of the old menu are no longer reported.
    virtual tl::expected<void, std::string> set_menu(std::vector<TrayMenuEntry> menu) = 0;
    virtual tl::expected<void, std::string> set_tooltip(std::string text) = 0;
};

// ARGB32 in network byte order, as the item's IconPixmap carries it.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba);

}  // namespace pelsar::platform
