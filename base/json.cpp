/*
 * Parses JSON strictly, writes it compactly and words a value's kind for messages. parse_strict()
 * follows the parser's events to catch repeated member names, because the finished Value keeps one
 * entry per name and no longer shows them. Exceptions of the JSON library end there as error
 * strings.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace pelsar::json {

tl::expected<Value, std::string> parse_strict(std::string_view text) {
    // One set of names per object still open, innermost last, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Value::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Value::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        // Returning true keeps the element. A duplicate only sets the flag and parsing goes on, so
        // a syntax error further on is the one reported.
        return true;
    };
    try {
        // The final arguments make the parser throw on errors and treat comments as errors.
        Value value = Value::parse(text.begin(), text.end(), watch, true, false);
        if (duplicate) return tl::unexpected(std::string("duplicate member name"));
        return value;
    } catch (const Value::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

std::string dump_compact(const Ordered& value) {
    // An indent of -1 selects the single-line form.
    return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump_compact(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string describe_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned, so a parsed 5 arrives here and -5
        // in the case above.
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Value::value_t::string:
            // dump() supplies the quotes and escapes.
            return fmt::format("string {}", v.dump());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace pelsar::json
