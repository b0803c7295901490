// Taking command arguments out of an IPC call: JSON arguments by key, or a raw byte body with
// its request headers. Failures carry the texts the web UI receives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"

namespace pelsar::app {

struct RawBody {
    std::string bytes;
    std::map<std::string, std::string> headers;  // names in lower case
};

// The arguments of one call.
class IpcArgs {
  public:
    // Reads a JSON object of named arguments. Members named twice at the top level keep the last
    // value; a member named twice inside a record argument makes that argument invalid.
    static tl::expected<IpcArgs, std::string> from_json_text(std::string_view text);
    static IpcArgs from_raw(RawBody body);

    bool is_raw() const { return raw_.has_value(); }
    const RawBody* raw() const { return raw_ ? &*raw_ : nullptr; }

    // The value at `key` for command `command`, checked for presence and the raw-body case. A
    // missing key gives none when `optional` is set.
    tl::expected<const json::Value*, std::string> lookup(std::string_view command,
                                                         std::string_view key, bool optional) const;

    // The typed takers. Errors are the three argument texts.
    tl::expected<std::string, std::string> text(std::string_view command,
                                                std::string_view key) const;
    tl::expected<bool, std::string> boolean(std::string_view command, std::string_view key) const;
    tl::expected<double, std::string> number(std::string_view command, std::string_view key) const;
    tl::expected<std::uint8_t, std::string> u8(std::string_view command,
                                               std::string_view key) const;
    tl::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                        std::string_view key) const;
    tl::expected<std::optional<bool>, std::string> optional_boolean(std::string_view command,
                                                                    std::string_view key) const;
    tl::expected<std::vector<std::string>, std::string> texts(std::string_view command,
                                                              std::string_view key) const;
    // A record (or list of records) argument, read by the command itself: present, and with no
    // member given twice anywhere inside it.
    tl::expected<const json::Value*, std::string> record(std::string_view command,
                                                         std::string_view key) const;

    static std::string invalid(std::string_view command, std::string_view key,
                               std::string_view description);
    // "invalid type: <what `value` is>, expected <expected>"
    static std::string invalid_type(const json::Value& value, std::string_view expected);

  private:
    json::Value object_ = json::Value::object();
    std::map<std::string, std::string, std::less<>> duplicates_;  // argument -> repeated member
    std::optional<RawBody> raw_;
};

}  // namespace pelsar::app
