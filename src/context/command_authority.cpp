/*
 * Answers whether a window may run a command, from a fixed table of grants. resolved() expands the
 * per-area command lists into full command names, attaches the same grant to each and sorts them;
 * admits() then relies on that order for its search. Commands that are not shell commands bypass
 * the table and are judged by the caller's origin alone.
 */
#include "context/command_authority.h"

#include <algorithm>

namespace pelsar::context {
namespace {

struct Area {
    const char* name;
    std::vector<const char*> commands;
};

// The core areas' default sets, plus the three window commands the main window is granted.
const std::vector<Area>& granted_commands() {
    // Built on the first call and kept for the rest of the process. The order of areas and
    // commands here is free, since resolved() sorts the expanded names.
    static const std::vector<Area> areas = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "shell_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "set_fullscreen",
          "theme",
          "title"}},
    };
    return areas;
}

}  // namespace

CommandAuthority CommandAuthority::resolved() {
    CommandAuthority authority;
    authority.areas_ = {"core:app",    "core:event",     "core:image", "core:menu",
                        "core:path",   "core:resources", "core:tray",  "core:webview",
                        "core:window", "updater",        "core"};
    for (const auto& area : granted_commands()) {
        for (const char* command : area.commands) {
            // The area "window" and the command "hide" become "plugin:window|hide", granted to
            // local callers in the window "main". A command added to a list above therefore
            // becomes available to that window with no further step.
            authority.allow_.push_back({"plugin:" + std::string(area.name) + "|" + command,
                                        {CallerOrigin::Local, "main"}});
        }
    }
    // admits() searches by halves, so an entry appended after this sort could be missed and its
    // command refused.
    std::sort(authority.allow_.begin(), authority.allow_.end(),
              [](const AllowEntry& a, const AllowEntry& b) { return a.command < b.command; });
    return authority;
}

bool CommandAuthority::admits(std::string_view command, std::string_view window_label,
                              CallerOrigin origin) const {
    // The window label plays no part for these commands: any window with a local origin is
    // admitted.
    if (!is_shell_command(command)) {
        // The program's own commands: its own page only; no entry names them.
        return origin == CallerOrigin::Local;
    }
    auto it =
        std::lower_bound(allow_.begin(), allow_.end(), command,
                         [](const AllowEntry& e, std::string_view c) { return e.command < c; });
    // A shell command without an entry is refused, so the lists above are the complete set of
    // those admitted. Only the first entry of a name is looked at; a second grant for the same
    // command, say for another window, would have no effect.
    if (it == allow_.end() || it->command != command) return false;
    const CommandGrant& grant = it->grant;
    if (grant.context != origin) return false;
    // "*" stands for every window only when it is the whole pattern. Any other text is compared
    // exactly, so "main" does not match a window labelled "main2".
    return grant.window_pattern == "*" || grant.window_pattern == window_label;
}

std::string refused_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace pelsar::context
