// Window titles as the close-by-title comparison reads them: UTF-16 code units, at most 511.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelsar::platform {

// UTF-16 code units of valid UTF-8 `text`.
std::u16string to_utf16(std::string_view text);

// The title as the comparison reads it: at most 511 UTF-16 units; none for an empty title or
// one that is not valid text in its encoding (`utf8` false: Latin-1, as WM_NAME's STRING).
std::optional<std::u16string> readable_title(std::string_view bytes, bool utf8);

// True when the window's readable title is exactly `wanted`.
bool match_window_title(const std::optional<std::u16string>& title, const std::u16string& wanted);

}  // namespace pelsar::platform
