/*
 * Picks single values out of parsed RTSP replies, and the host out of a session address. The reply
 * readers look up their option with rtsp_find_option and show a missing value as an empty
 * optional, 0 or an untouched buffer, which leaves the choice of fallback to the caller. They
 * share no state and may be called in any order.
 */
#include "rtsp/reply_fields.h"

#include <cstdlib>
#include <cstring>

namespace tessaline::core {
namespace {

constexpr std::size_t kMaxTargetUrl = 256;
constexpr std::size_t kMaxUrlHost = 67;

}  // namespace

std::optional<std::uint16_t> rtsp_server_port(const RtspMessage& reply) {
    const auto transport = rtsp_find_option(reply, "Transport");
    if (!transport) return std::nullopt;
    const std::size_t at = transport->find("server_port=");
    if (at == std::string_view::npos) return std::nullopt;
    // 12 is the length of "server_port=". The number ends at the first non-digit, so "48000-48001"
    // gives 48000.
    const std::string number(transport->substr(at + 12, 16));
    char* end = nullptr;
    const long port = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void rtsp_read_ping_payload(const RtspMessage& reply, std::uint8_t (&payload)[16]) {
    const auto value = rtsp_find_option(reply, "X-SS-Ping-Payload");
    if (value && value->size() == 16) std::memcpy(payload, value->data(), 16);
}

std::optional<std::string_view> rtsp_session_id(const RtspMessage& reply) {
    const auto session = rtsp_find_option(reply, "Session");
    if (!session) return std::nullopt;
    // Without a ';' find returns npos and substr keeps the whole value.
    const std::string_view id = session->substr(0, session->find(';'));
    if (id.empty()) return std::nullopt;
    return id;
}

std::uint32_t rtsp_connect_data(const RtspMessage& reply) {
    const auto data = rtsp_find_option(reply, "X-SS-Connect-Data");
    if (!data) return 0;
    return static_cast<std::uint32_t>(
        std::strtoul(std::string(data->substr(0, 32)).c_str(), nullptr, 0));
}

std::optional<std::string> rtsp_session_url_host(std::string_view url) {
    const std::size_t slashes = url.find("//");
    if (slashes == std::string_view::npos || url.size() > kMaxTargetUrl) return std::nullopt;
    const std::string_view rest = url.substr(slashes + 2);
    std::string_view host = rest;
    // Brackets are tested first because an IPv6 address contains colons that rfind would take for
    // the port separator. With "//" at 5 and the last colon at 15, the host is the 8 characters
    // from 7. Without a port, rfind lands on the scheme's colon, which fails the position test.
    if (const std::size_t bracket = rest.find(']'); bracket != std::string_view::npos) {
        host = rest.substr(0, bracket + 1);
    } else if (const std::size_t colon = url.rfind(':');
               colon != std::string_view::npos && colon > slashes + 2) {
        host = url.substr(slashes + 2, colon - slashes - 2);
    } else if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        host = rest.substr(0, slash);
    }
    if (host.size() > kMaxUrlHost) return std::nullopt;
    return std::string(host);
}

}  // namespace tessaline::core
