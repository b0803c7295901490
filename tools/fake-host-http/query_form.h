// The host's own reader of request queries (application/x-www-form-urlencoded): the pieces
// between "&", each split at its first "=", "+" read as a space, percent escapes decoded,
// invalid UTF-8 replaced. Written apart from the client's encoder so that the two check each
// other.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelsar::fakehost {

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

}  // namespace pelsar::fakehost
