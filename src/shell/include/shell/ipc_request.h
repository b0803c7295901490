// The command transport's request format: a POST to ipc://localhost/<command> whose body is a
// JSON document of named arguments (Content-Type application/json) or raw bytes (anything else),
// with the request headers beside it. Everything here comes from the page and is checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "context/command_authority.h"

namespace pelsar::shell {

// Request headers, names lower-cased, in arrival order.
class Headers {
  public:
    void add(std::string_view name, std::string_view value);
    std::optional<std::string_view> get(std::string_view name) const;  // case-insensitive
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A command's payload: named arguments as JSON, or the raw body.
class InvokeBody {
  public:
    InvokeBody() : json_(json::Value::object()) {}
    // `text` is the body as the page sent it, for readers that check records member by member.
    static InvokeBody from_json(json::Value value, std::string text = {});
    static InvokeBody from_bytes(std::string bytes);

    bool is_raw() const { return raw_; }
    const json::Value& json() const { return json_; }    // an empty object for a raw body
    const std::string& bytes() const { return bytes_; }  // empty for a JSON body
    const std::string& json_text() const { return json_text_; }
    std::string take_bytes() { return std::move(bytes_); }

  private:
    bool raw_ = false;
    json::Value json_;
    std::string bytes_;
    std::string json_text_;
};

struct IpcRequest {
    std::string command;
    InvokeBody body;
    Headers headers;
};

// The command name of a request address, checked; the error names the fault only.
tl::expected<std::string, std::string> parse_ipc_command(std::string_view uri);
// Parses one command request. `uri` is the full request address. A body that is not JSON is
// refused with the error's kind and byte offset, never with bytes of the body.
tl::expected<IpcRequest, std::string> parse_ipc_request(std::string_view uri, Headers headers,
                                                        std::string body);

// Local only for the shell's own asset origin, given exactly.
context::CallerOrigin classify_origin(std::optional<std::string_view> origin);

}  // namespace pelsar::shell
