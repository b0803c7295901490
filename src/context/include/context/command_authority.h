// Which page-side commands a window's page may call. Shell commands ("plugin:" + area + "|" +
// command) pass only through the allow-list resolved at build time for the window "main"; the
// program's own commands are admitted for the program's own page origin without an entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelsar::context {

// Where the calling page comes from: the shell's own asset origin, or anything else.
enum class CallerOrigin { Local, Remote };

struct CommandGrant {
    CallerOrigin context = CallerOrigin::Local;
    std::string window_pattern;  // a window label, or "*"
};

struct AllowEntry {
    std::string command;  // "plugin:window|hide"
    CommandGrant grant;
};

class CommandAuthority {
  public:
    // The permission catalogue's areas and the resolved allow-list of the window "main".
    static CommandAuthority resolved();

    bool admits(std::string_view command, std::string_view window_label, CallerOrigin origin) const;

    const std::vector<AllowEntry>& allow_list() const { return allow_; }
    const std::vector<std::string>& areas() const { return areas_; }
    // The program defines no permissions of its own, so its commands need no entry.
    bool app_defines_permissions() const { return false; }

  private:
    std::vector<std::string> areas_;
    std::vector<AllowEntry> allow_;  // sorted by command
};

// "Command <name> not allowed by ACL"
std::string refused_text(std::string_view command);
// "Command <name> not found"
std::string not_found_text(std::string_view command);

inline bool is_shell_command(std::string_view command) {
    return command.starts_with("plugin:");
}

}  // namespace pelsar::context
