// The SDP offer the client announces to the host: how to stream, by host version, stream
// configuration, decoder and renderer capabilities and what the DESCRIBE reply advertised.
// Building it also settles the negotiated encryption bits, the video packet size under video
// encryption, high-quality surround audio, the audio packet duration and audio encryption.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::core {

struct SdpAttribute {
    std::string name;   // at most 128 characters
    std::string value;  // bytes
};
using SdpAttributes = std::vector<SdpAttribute>;

inline constexpr std::size_t kSdpMaxNameLength = 128;

bool add_sdp_attribute(SdpAttributes& list, std::string_view name, std::string_view value);
// The ordered attribute list with its side effects on the connection state; none when an entry
// could not be added.
std::optional<SdpAttributes> build_sdp_attributes(const std::string& address_text);
// The whole offer text; none when the list, the header or the trailer could not be built.
std::optional<std::string> build_sdp_offer(int client_version);

}  // namespace tessaline::core
