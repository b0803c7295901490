#include "platform/window_title_text.h"

#include "base/utf8.h"

namespace pelsar::platform {
namespace {

// Titles are read into 512 units, one of which the terminator takes.
constexpr std::size_t kTitleUnits = 511;

}  // namespace

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t ch = utf8::next_char(text, pos);
        if (ch >= 0x10000) {
            ch -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (ch >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (ch & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(ch));
        }
    }
    return out;
}

std::optional<std::u16string> readable_title(std::string_view bytes, bool is_utf8) {
    // A terminator inside the property ends the text, as a C string reader would see it.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::u16string units;
    if (is_utf8) {
        if (!utf8::is_valid(bytes)) return std::nullopt;
        units = to_utf16(bytes);
    } else {
        for (unsigned char b : bytes) units.push_back(b);
    }
    if (units.empty()) return std::nullopt;
    if (units.size() > kTitleUnits) units.resize(kTitleUnits);
    return units;
}

bool match_window_title(const std::optional<std::u16string>& title, const std::u16string& wanted) {
    return title && *title == wanted;
}

}  // namespace pelsar::platform
