// Reading the desktop files of installed browsers (freedesktop Desktop Entry files).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelsar::account {

// The Exec value of the [Desktop Entry] group; none when the group or the key is missing or the
// value is not UTF-8.
std::optional<std::string> desktop_entry_exec(std::string_view content);

// The program an Exec value names: the text between a leading double quote and the next one,
// else the text up to the first white space; none when nothing is named.
std::optional<std::string> exec_program_text(std::string_view exec);

}  // namespace pelsar::account
