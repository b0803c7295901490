// UTF-8 helpers shared by every module that handles text from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelsar::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subsequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

// Removes leading and trailing White_Space characters. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// Number of scalar values in valid UTF-8 `text`.
std::size_t char_count(std::string_view text);

// The first `n` scalar values of valid UTF-8 `text` (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// The first character boundary at or after byte `pos` (text.size() when past the end).
std::size_t boundary_at_or_after(std::string_view text, std::size_t pos);

// Decodes the scalar at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append(std::string& out, char32_t c);

}  // namespace pelsar::utf8
