// JSON reading for outside input and writing with a fixed key order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelsar::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON document (whitespace may follow it). Refuses invalid UTF-8, trailing text and
// any object that names a member twice; the error text says what was wrong.
tl::expected<Value, std::string> parse_strict(std::string_view text);

// Compact output (no spaces, no line breaks), UTF-8 left unescaped; invalid UTF-8 in a string
// value is replaced by U+FFFD rather than failing.
std::string dump_compact(const Ordered& value);
std::string dump_compact(const Value& value);

// How a value is named in a type mismatch text, such as "integer `5`" or "sequence".
std::string describe_value(const Value& value);

}  // namespace pelsar::json
