// The program's built-in application context: identity, the main window, the security section,
// the command authority, plugin settings, the default window icon and the embedded web UI. Built
// once at start-up and read-only afterwards; the program reads no configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "context/asset_table.h"
#include "context/command_authority.h"
#include "context/security.h"

namespace pelsar::context {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // a page of the asset table
    std::string title;
    double width = 800;  // logical pixels
    double height = 600;
    bool center = false;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<double> x, y;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool devtools = false;
};

struct BuildConfig {
    std::string dev_url;        // the development server (development builds only)
    std::string frontend_dist;  // where the asset table's files came from
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    json::Value plugins;  // one object, keyed by plugin name
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;           // empty when none
    std::string build;         // empty when none
    std::string text() const;  // "0.1.69", "0.1.69-dev.1"
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numeric parts without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppContext {
    Config config;
    PackageInfo package_info;
    Icon default_window_icon;
    AssetTable assets;
    CommandAuthority authority;

    const WindowConfig* window(std::string_view label) const;
};

// Assembles the context around `assets` (moved in). A failure to parse one of its own constants
// is a programming error and panics.
AppContext build_app_context(AssetTable assets);

// The program's mark as a 32 x 32 RGBA picture (the page icons' picture).
Icon default_window_icon();
// Its PNG bytes, rendered from ui/icon.svg when the program is built.
std::string_view window_icon_png();

// Host (and port) of an absolute URL: the text between "://" and the first "/", "?" or "#".
std::string_view url_authority(std::string_view url);

}  // namespace pelsar::context
