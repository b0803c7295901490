/*
 * Turns the arguments of an IPC call into typed values, or into error texts that name the command
 * and the key. An IpcArgs is built from JSON text or from a raw byte body. The typed getters go
 * through lookup, which refuses keyed access to a raw body and deals with absent keys, and then
 * check the JSON type themselves. Repeated field names, which the parsed object no longer shows,
 * are collected during parsing and reported when record is asked for the key that contains them.
 */
#include "app/ipc_args.h"

#include <fmt/format.h>
#include <cmath>
#include <set>

namespace pelsar::app {
namespace {

std::string invalid_type(const json::Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_value(v), expected);
}

}  // namespace

std::string IpcArgs::invalid(std::string_view command, std::string_view key,
                             std::string_view description) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

tl::expected<IpcArgs, std::string> IpcArgs::from_json_text(std::string_view text) {
    IpcArgs args;
    // One set of seen names for each object still open, innermost last. Arrays add no set, but
    // objects inside them do.
    std::vector<std::set<std::string>> open;
    std::string top_key;
    auto watch = [&](int depth, json::Value::parse_event_t event, json::Value& parsed) {
        using E = json::Value::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty()) {
            std::string key = parsed.get<std::string>();
            // Keys of the outermost object arrive at depth 1, so top_key names the argument that
            // the deeper keys belong to.
            if (depth == 1) top_key = key;
            // insert() reports false for a name already seen in the same object. With
            // {"cfg":{"a":1,"a":2}} the second "a" comes at depth 2 and stores duplicates_["cfg"]
            // = "a". The count() test keeps the first repeated name of each argument, and a name
            // repeated at depth 1 is not recorded.
            if (!open.back().insert(key).second && depth > 1 && !args.duplicates_.count(top_key)) {
                args.duplicates_[top_key] = key;
            }
        }
        // Returning false would make the parser drop the element from the result.
        return true;
    };
    // Blank text has to be caught before parsing, because the parser throws on it.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return args;  // no arguments
    try {
        // The two flags make syntax errors throw, for the catch below, and keep comments in the
        // JSON an error.
        json::Value value = json::Value::parse(text.begin(), text.end(), watch, true, false);
        if (!value.is_object())
            return tl::unexpected(std::string("IPC argümanları bir nesne değil"));
        args.object_ = std::move(value);
    } catch (const json::Value::exception& e) {
        return tl::unexpected(fmt::format("IPC argümanları okunamadı: {}", e.what()));
    }
    return args;
}

IpcArgs IpcArgs::from_raw(RawBody body) {
    IpcArgs args;
    args.raw_ = std::move(body);
    return args;
}

// The returned pointer leads into object_, so it must not outlive this IpcArgs. An absent optional
// key gives nullptr, while a key that is present with JSON null gives a pointer to that null; the
// required getters then refuse it as a wrong type.
tl::expected<const json::Value*, std::string> IpcArgs::lookup(std::string_view command,
                                                              std::string_view key,
                                                              bool optional) const {
    if (raw_) {
        return tl::unexpected(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command,
            key));
    }
    auto it = object_.find(key);
    if (it == object_.end()) {
        if (optional) return nullptr;
        return tl::unexpected(fmt::format("command {} missing required key {}", command, key));
    }
    return &*it;
}

tl::expected<std::string, std::string> IpcArgs::text(std::string_view c, std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    if (!(*v)->is_string()) return tl::unexpected(invalid(c, k, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

tl::expected<bool, std::string> IpcArgs::boolean(std::string_view c, std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    if (!(*v)->is_boolean()) return tl::unexpected(invalid(c, k, invalid_type(**v, "a boolean")));
    return (*v)->get<bool>();
}

tl::expected<double, std::string> IpcArgs::number(std::string_view c, std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    // Integers pass as well as fractions: 5 is returned as 5.0.
    if (!(*v)->is_number()) return tl::unexpected(invalid(c, k, invalid_type(**v, "f64")));
    return (*v)->get<double>();
}

// Tells a wrong value from a wrong type: 256 and -1 give "invalid value", while 3.0 or "3" give
// "invalid type".
tl::expected<std::uint8_t, std::string> IpcArgs::u8(std::string_view c, std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    const json::Value& j = **v;
    if (j.is_number_unsigned() || j.is_number_integer()) {
        // is_number_integer() also holds for unsigned numbers. One above the signed 64-bit maximum
        // turns negative in this conversion and is refused, as the 255 limit would do anyway.
        const bool negative = j.is_number_integer() && j.get<std::int64_t>() < 0;
        if (!negative && j.get<std::uint64_t>() <= 255)
            return static_cast<std::uint8_t>(j.get<std::uint64_t>());
        return tl::unexpected(
            invalid(c, k, fmt::format("invalid value: {}, expected u8", json::describe_value(j))));
    }
    return tl::unexpected(invalid(c, k, invalid_type(j, "u8")));
}

tl::expected<std::optional<std::string>, std::string> IpcArgs::optional_text(
    std::string_view c, std::string_view k) const {
    auto v = lookup(c, k, true);
    if (!v) return tl::unexpected(v.error());
    // An absent key and an explicit null mean the same here. A raw body has already failed in
    // lookup.
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return tl::unexpected(invalid(c, k, invalid_type(**v, "a string")));
    return std::optional<std::string>{(*v)->get<std::string>()};
}

tl::expected<std::optional<bool>, std::string> IpcArgs::optional_boolean(std::string_view c,
                                                                         std::string_view k) const {
    auto v = lookup(c, k, true);
    if (!v) return tl::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return tl::unexpected(invalid(c, k, invalid_type(**v, "a boolean")));
    return std::optional<bool>{(*v)->get<bool>()};
}

tl::expected<std::vector<std::string>, std::string> IpcArgs::texts(std::string_view c,
                                                                   std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    if (!(*v)->is_array()) return tl::unexpected(invalid(c, k, invalid_type(**v, "a sequence")));
    std::vector<std::string> out;
    for (const auto& item : **v) {
        // One item of another type fails the whole call, and the error describes that item. An
        // empty array is fine and gives an empty vector.
        if (!item.is_string()) return tl::unexpected(invalid(c, k, invalid_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Hands out the JSON value unconverted and without a type check, so the caller must check its
// shape. A missing key is reported before a duplicate field.
tl::expected<const json::Value*, std::string> IpcArgs::record(std::string_view c,
                                                              std::string_view k) const {
    auto v = lookup(c, k, false);
    if (!v) return tl::unexpected(v.error());
    if (auto dup = duplicates_.find(k); dup != duplicates_.end()) {
        return tl::unexpected(invalid(c, k, fmt::format("duplicate field `{}`", dup->second)));
    }
    return *v;
}

}  // namespace pelsar::app
