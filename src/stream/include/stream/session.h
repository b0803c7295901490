// Session opening: from a StreamTarget to a running connection in the slot (host client from
// the cache or new, decoders, codec and application choice, launch or resume with fresh input
// keys, engine start), the end of a host's session, and forgetting a host's cached client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "stream/host_trust.h"
#include "stream/manager.h"

namespace pelsar::stream {

inline constexpr std::uint32_t kH264 = 0x0001;
inline constexpr std::uint32_t kHevc = 0x0100;

// HEVC for "hevc"/"h265", H.264 for any other given codec, by size when none is given; HEVC
// only with an HEVC decoder.
std::uint32_t choose_codec(const StreamTarget& target, bool hevc_available);

// The application titled `wanted` in any ASCII case ("Desktop" when absent), else the first.
const tessaline::host::App* choose_app(const std::vector<tessaline::host::App>& apps,
                                       const std::optional<std::string>& wanted);

// The stream settings of a target, numbers beyond the signed 32-bit range saturated.
tessaline::StreamConfiguration stream_settings_of(const StreamTarget& target,
                                                  std::uint32_t video_format);

struct LaunchPlan {
    std::string app_title;
    std::uint32_t app_id = 0;
    tessaline::StreamConfiguration settings;
};
tl::expected<LaunchPlan, std::string> fetch_desktop_app(tessaline::host::HostClient& client,
                                                        const StreamTarget& target,
                                                        std::uint32_t video_format);

tl::expected<void, std::string> open_session(const OpenRequest& request,
                                             const ProbeSettings& settings = {});

// Success without a request for a host that no longer answers or has no record.
tl::expected<void, std::string> end_host_session(const std::filesystem::path& stream_dir,
                                                 const StreamTarget& target);

// The opening, pairing and host session end above, as the manager takes them.
struct HostSessionParts {
    SessionOpener open_session;
    PairingRunner pair_with_pin;
    HostSessionEnder end_host_session;
};
HostSessionParts host_session_parts();

// The body of stream_forget_session.
void forget_session(StreamManager& manager, const std::string& host);

}  // namespace pelsar::stream
