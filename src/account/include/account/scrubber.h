// Cleans free text before it leaves the machine in a report or a log bundle: web addresses, IP
// addresses and the user-name part of home-folder paths become placeholders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelsar::account {

// Pure; never fails. Invalid UTF-8 in `text` is replaced by U+FFFD first, so the result is
// always valid UTF-8. Runs in time linear in the input, whatever the input.
std::string scrub_private_text(std::string_view text);

// The same, also adding to `*examined` the number of bytes its scans looked at: a bound on the
// work done, which the tests hold against the input length.
std::string scrub_private_text(std::string_view text, std::size_t* examined);

}  // namespace pelsar::account
