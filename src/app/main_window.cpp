/*
 * Derives two window settings: whether the decorations are removed, from the environment, and
 * which title a development setup shows. The decoration test asks the explicit override first,
 * then requires Wayland, then looks for compositor variables and last for known names in
 * XDG_CURRENT_DESKTOP.
 */
#include "app/main_window.h"

#include <array>
#include <cstdlib>

#include "base/utf8.h"

namespace pelsar::app {
namespace {

bool is_set(const char* name) {
    return std::getenv(name) != nullptr;
}

constexpr std::array<std::string_view, 6> kTilingCompositors = {"sway",  "niri", "hyprland",
                                                                "river", "dwl",  "mango"};

}  // namespace

bool should_remove_decorations() {
    if (const char* value = std::getenv("PELSAR_DECORATIONS"); value && utf8::is_valid(value)) {
        // A valid override settles the matter: "0" removes the decorations, and any other value,
        // even an empty one, keeps them under a tiling compositor too.
        return utf8::trim(value) == "0";
    }
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const bool wayland =
        session ? std::string_view(session) == "wayland" : is_set("WAYLAND_DISPLAY");
    if (!wayland) return false;
    if (is_set("HYPRLAND_INSTANCE_SIGNATURE") || is_set("SWAYSOCK") || is_set("NIRI_SOCKET")) {
        return true;
    }
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view entries = desktop && utf8::is_valid(desktop) ? desktop : "";
    while (true) {
        const std::size_t colon = entries.find(':');
        // For "X:Sway" the first pass tests "x" and the second "sway", which matches. Without a
        // colon, substr takes the whole rest.
        std::string entry(utf8::trim(entries.substr(0, colon)));
        for (char& c : entry) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (std::string_view name : kTilingCompositors) {
            if (entry == name) return true;
        }
        if (colon == std::string_view::npos) return false;
        entries.remove_prefix(colon + 1);
    }
}

std::optional<std::string> development_title(std::string_view version, bool development_api) {
    if (!development_api) return std::nullopt;
    return "Pelsár v" + std::string(version);
}

}  // namespace pelsar::app
