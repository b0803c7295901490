// Readers of what the web UI sends the surface commands: the `rect` record and the overlay's
// raw body with its request headers. Both come from the page and are checked in full.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"
#include "presenter/overlay.h"
#include "presenter/surface_types.h"

namespace pelsar::stream {

// The record's own fault in the JSON reader's words ("missing field `width`", ...); the command
// puts its argument prefix before it.
tl::expected<SurfaceRect, std::string> read_surface_rect(const json::Value& value);

// Header names are lower case, as the shell keeps them.
using RequestHeaders = std::map<std::string, std::string>;

// An unsigned 32-bit decimal header ("+" allowed once in front); "{name} başlığı eksik ya da
// geçersiz" otherwise.
tl::expected<std::uint32_t, std::string> header_u32(const RequestHeaders& headers,
                                                    std::string_view name);

// The overlay of a stream_set_overlay call; `body` is null when the call's body is not raw.
tl::expected<OverlayBitmap, std::string> read_overlay_request(const std::string* body,
                                                              const RequestHeaders& headers);

}  // namespace pelsar::stream
