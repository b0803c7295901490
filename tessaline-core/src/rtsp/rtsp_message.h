// RTSP message record, its parser and its serializer. Only the grammar lives here: the host's
// replies must follow it and the requests are written in it; what the options mean is the
// handshake's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::core {

inline constexpr std::string_view kRtspProtocol = "RTSP/1.0";

enum RtspParseResult : int {
    kRtspParsed = 0,
    kRtspOutOfMemory = -1,
    kRtspMalformed = -2,
};

struct RtspMessage {
    enum class Kind { Request, Response };
    Kind kind = Kind::Request;
    std::int32_t sequence_number = -1;  // the CSeq option, -1 when absent
    std::string protocol{kRtspProtocol};
    // Insertion order; names are unique and compared case-sensitively.
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> payload;
    // Requests.
    std::string method;
    std::string target;
    // Responses.
    std::int32_t status_code = 0;
    std::string status_text;
};

RtspMessage rtsp_init_request(std::string_view method, std::string_view target);
// Appends, or replaces the value of the option of that name. False when memory runs out.
bool rtsp_add_option(RtspMessage& message, std::string_view name, std::string_view value);
std::optional<std::string_view> rtsp_find_option(const RtspMessage& message, std::string_view name);
// First line, options, an empty line, then the payload; none when memory runs out.
std::optional<std::string> rtsp_serialize_message(const RtspMessage& message);
// 0, -1 (out of memory) or -2 (malformed); `out` is untouched unless the parse succeeds.
int rtsp_parse_message(RtspMessage& out, const char* text, std::size_t length);

}  // namespace tessaline::core
