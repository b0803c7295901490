/*
 * Splits a query into name and value pairs in their order, keeping duplicates, and decodes each
 * part only after the split, so an escaped "&" or "=" stays data.
 */
#include "query_form.h"

#include <algorithm>

#include "base/utf8.h"

namespace pelsar::fakehost {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A "%" without two hex digits after it stays as it is.
std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // At "%41" the digits give 4 * 16 + 1 = 65, "A"; the bound keeps both digits inside
            // the text.
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked on the whole component, since one character may span several escapes, as in
    // "%C3%A9".
    return utf8::decode_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        // "a=b=c" gives "a" and "b=c"; a piece without "=" gets an empty value.
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

}  // namespace pelsar::fakehost
