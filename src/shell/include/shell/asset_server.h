// Answers the web view's requests on the private asset origin from the embedded asset table:
// path resolution with the page fallback, content type, and the policy header on HTML.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "context/security.h"

namespace pelsar::shell {

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const;
};

// The table path of a request address: origin, query and fragment cut off, one trailing "/"
// removed, percent-decoded, "index.html" for the empty path, no leading "/".
std::string asset_request_path(std::string_view uri);

// The content type of `bytes` served for `requested_path`.
std::string asset_content_type(std::string_view requested_path, std::string_view bytes);

// The MIME type of a binary format recognised by its first bytes; empty when none matches.
std::string sniff_binary_type(std::string_view bytes);

HttpResponse serve_asset(const context::AssetTable& assets, const context::Csp& policy,
                         std::string_view uri);

}  // namespace pelsar::shell
