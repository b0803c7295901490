/*
 * Turns a message from the UI into one log entry that is valid UTF-8, free of line breaks and
 * bounded in length.
 */
#include "account/ui_log.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/utf8.h"

namespace pelsar::account {

void write_client_log_line(std::string_view level, std::string_view message) {
    std::string line = utf8::is_valid(message) ? std::string(message) : utf8::decode_lossy(message);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    // The limit counts characters while resize counts bytes; the size of the kept prefix converts
    // one to the other.
    line.resize(utf8::take_chars(line, kUiLogLineMaxChars).size());
    const log::Level at = level == "error"  ? log::Level::Error
                          : level == "warn" ? log::Level::Warn
                                            : log::Level::Info;
    log::emit(at, "ui", line);
}

}  // namespace pelsar::account
