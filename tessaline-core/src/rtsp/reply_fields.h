// The fields the handshake reads out of the host's RTSP replies, and the host part of the
// session address the host announced. Each reader takes what the host sent and nothing else,
// so every one of them is checked on its own (tests, fuzzing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtsp/rtsp_message.h"

namespace tessaline::core {

// "server_port=N" inside the Transport option; none when absent or not a port.
std::optional<std::uint16_t> rtsp_server_port(const RtspMessage& reply);
// X-SS-Ping-Payload when it is exactly 16 bytes; `payload` is left alone otherwise.
void rtsp_read_ping_payload(const RtspMessage& reply, std::uint8_t (&payload)[16]);
// The session id: the Session option up to its first ";"; none when absent or empty.
std::optional<std::string_view> rtsp_session_id(const RtspMessage& reply);
// X-SS-Connect-Data as a number (decimal, 0x hex or 0 octal, at most 32 characters read); 0
// when absent.
std::uint32_t rtsp_connect_data(const RtspMessage& reply);
// The host of an "rtsp://host:port" session address (IPv6 in brackets); none when the address
// has no "//", is over 256 bytes or names a host over 67 bytes.
std::optional<std::string> rtsp_session_url_host(std::string_view url);

}  // namespace tessaline::core
