/*
 * Turns a page's request into a checked command name, a body and headers, and decides whether its
 * origin counts as local. The address is checked first, so a bad command name is refused before
 * the body is looked at. The content type then picks the body's form: JSON is parsed and kept
 * beside its original text, anything else stays raw bytes. Failures come back as error text, not
 * as exceptions from the JSON parser.
 */
#include "shell/ipc_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "context/security.h"

namespace pelsar::shell {
namespace {

char ascii_lower(char c) {
    // Only ASCII letters change, whatever the locale; bytes of multi-byte characters pass through.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict here: a malformed escape in a command name is an error, not literal text.
std::optional<std::string> percent_decode_strict(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it before s[i + 2] is
        // read.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%7C" gives 7 * 16 + 12 = 124, the character '|'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
    entries_.emplace_back(lower(name), std::string(value));
}

// A repeated header yields its first value. The view points into the stored entry, so it must not
// be kept across a later add().
std::optional<std::string_view> Headers::get(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : entries_) {
        if (k == wanted) return std::string_view(v);
    }
    return std::nullopt;
}

InvokeBody InvokeBody::from_json(json::Value value, std::string text) {
    InvokeBody body;
    body.json_ = std::move(value);
    body.json_text_ = std::move(text);
    return body;
}

InvokeBody InvokeBody::from_bytes(std::string bytes) {
    InvokeBody body;
    // The JSON side keeps the empty object set by the constructor, so json() stays usable for a
    // raw body.
    body.raw_ = true;
    body.bytes_ = std::move(bytes);
    return body;
}

tl::expected<std::string, std::string> parse_ipc_command(std::string_view uri) {
    const std::string prefix = std::string(context::kIpcOrigin) + "/";
    if (!uri.starts_with(prefix)) return tl::unexpected(std::string("not a command address"));
    std::string_view encoded = uri.substr(prefix.size());
    // The cut comes before decoding, so an escaped "%3F" stays part of the name while a literal
    // '?' ends it.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    auto command = percent_decode_strict(encoded);
    if (!command || command->empty()) return tl::unexpected(std::string("no command name"));
    if (!utf8::is_valid(*command)) return tl::unexpected(std::string("command name is not UTF-8"));
    // Checked on the decoded name, so "%2F" is refused like a plain '/'. Without the unsigned
    // cast, UTF-8 bytes from 0x80 up could be negative and count as control characters.
    if (std::any_of(command->begin(), command->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '/'; })) {
        return tl::unexpected(std::string("command name holds a forbidden character"));
    }
    return std::move(*command);
}

tl::expected<IpcRequest, std::string> parse_ipc_request(std::string_view uri, Headers headers,
                                                        std::string body) {
    auto command = parse_ipc_command(uri);
    if (!command) return tl::unexpected(std::move(command.error()));
    IpcRequest request;
    request.command = std::move(*command);
    // A missing header becomes an empty type and so a raw body. `media` below is a view into this
    // string, which must outlive it.
    const std::string type = lower(headers.get("content-type").value_or(""));
    // "Application/JSON; charset=utf-8" is reduced to "application/json"; with no ';' the whole
    // value is kept.
    std::string_view media = std::string_view(type).substr(0, type.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (media == "application/json") {
        if (body.empty()) {
            request.body = InvokeBody::from_json(json::Value::object());
        } else {
            // A member named twice keeps its last value here; the command's own reader refuses
            // repeats inside record arguments.
            json::Value parsed;
            // The parser's own text quotes the bytes it stopped at: only its kind and offset
            // leave here.
            try {
                parsed = json::Value::parse(body);
            } catch (const json::Value::parse_error& e) {
                return tl::unexpected(
                    fmt::format("invalid JSON body: parse_error.{} at byte {}", e.id, e.byte));
            } catch (const json::Value::exception& e) {
                return tl::unexpected(fmt::format("invalid JSON body: error {}", e.id));
            }
            // Parsing left `body` untouched, so the exact text can move in beside the parsed
            // value.
            request.body = InvokeBody::from_json(std::move(parsed), std::move(body));
        }
    } else {
        request.body = InvokeBody::from_bytes(std::move(body));
    }
    request.headers = std::move(headers);
    return request;
}

// A missing origin is Remote, and so is one that differs by a single character, such as a trailing
// slash.
context::CallerOrigin classify_origin(std::optional<std::string_view> origin) {
    return origin && *origin == context::kAssetOrigin ? context::CallerOrigin::Local
                                                      : context::CallerOrigin::Remote;
}

}  // namespace pelsar::shell
