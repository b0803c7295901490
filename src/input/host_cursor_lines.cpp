/*
 * Cuts incoming bytes into lines, holding an unfinished line back until a later call brings its
 * line feed.
 */
#include "input/host_cursor_lines.h"

#include "base/utf8.h"

namespace pelsar::stream {

bool HostCursorLines::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line(pending_.data() + start, nl - start);
        if (line.size() > kHostCursorMaxLine || !utf8::is_valid(line)) return false;
        on_line_(line);
    }
    pending_.erase(0, start);
    // The unfinished tail obeys the cap too: 8193 bytes without a line feed fail.
    return pending_.size() <= kHostCursorMaxLine;
}

}  // namespace pelsar::stream
