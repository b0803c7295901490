// What the web UI asks to stream (the `target` of stream_start): read from a JSON object or an
// array of its eight values. Defaults for absent members are applied where each is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/json.h"

namespace pelsar::stream {

struct StreamTarget {
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> app;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> fps;
    std::optional<std::uint32_t> bitrate_kbps;  // "bitrateKbps"
    std::optional<std::string> codec;
    bool operator==(const StreamTarget&) const = default;
};

// Members with other names are ignored and null counts as absent. The error describes the fault
// ("missing field `host`", "invalid type: ..., expected u16", "invalid length 3, expected ...");
// the command puts it inside its invalid-arguments text.
tl::expected<StreamTarget, std::string> read_stream_target(const json::Value& value);

}  // namespace pelsar::stream
