#include "base/json.h"

#include <set>
#include <vector>

namespace pelsar::json {

tl::expected<Value, std::string> parse_strict(std::string_view text) {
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
        return true;
    };
    try {
        Value value = Value::parse(text.begin(), text.end(), watch, true, false);
        if (duplicate) return tl::unexpected(std::string("duplicate member name"));
        return value;
    } catch (const Value::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

std::string dump_compact(const Ordered& value) {
    return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump_compact(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace pelsar::json
