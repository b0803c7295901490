/*
 * Pulls the launch command out of desktop file text, then the program out of that command. Both
 * functions work on text alone and touch no files; the second takes the value the first returns.
 */
#include "account/desktop_entry.h"

#include "base/utf8.h"

namespace pelsar::account {

std::optional<std::string> desktop_entry_exec(std::string_view content) {
    bool in_entry = false;
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            // Another header, such as "[Desktop Action new-window]", switches this off, so that
            // group's own Exec is not taken.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry || !line.starts_with("Exec")) continue;
        std::string_view rest = line.substr(4);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // Passes over longer keys: "Exec[de]=x" leaves "[de]=x", which does not start with "=".
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        if (!utf8::is_valid(rest)) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> exec_program_text(std::string_view exec) {
    if (!utf8::is_valid(exec)) return std::nullopt;
    const std::string_view text = utf8::trim(exec);
    std::string_view program;
    if (!text.empty() && text.front() == '"') {
        // Quotes keep spaces: "/opt/a b/run" %U names /opt/a b/run. An unclosed quote names
        // nothing.
        const std::size_t close = text.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        program = text.substr(1, close - 1);
    } else {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t next = pos;
            if (utf8::is_whitespace(utf8::next_char(text, next))) break;
            // Moves on only past a non-space character, so pos ends right before the white space.
            pos = next;
        }
        program = text.substr(0, pos);
    }
    if (program.empty()) return std::nullopt;
    return std::string(program);
}

}  // namespace pelsar::account
