// The host's /serverinfo and /applist answers: the server-information record with the host's
// kind, permission bits and state, and the readers of both answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "query.h"
#include "tessaline/host/server_info.h"
#include "xml.h"

namespace tessaline::host {

std::string_view server_type_name(ServerType type);

enum class ServerState { Busy, Free };

// What an Apollo host lets this client do; only the bits of kApolloPermissionMask are kept.
namespace apollo {
inline constexpr std::uint32_t RESERVED = 0x1;
inline constexpr std::uint32_t INPUT = 0x100;
inline constexpr std::uint32_t INPUT_CONTROLLER = 0x100;
inline constexpr std::uint32_t INPUT_TOUCH = 0x200;
inline constexpr std::uint32_t INPUT_PEN = 0x400;
inline constexpr std::uint32_t INPUT_MOUSE = 0x800;
inline constexpr std::uint32_t INPUT_KEYBOARD = 0x1000;
inline constexpr std::uint32_t ALL_INPUTS = 0x1F00;
inline constexpr std::uint32_t OPERATION = 0x10000;
inline constexpr std::uint32_t CLIPBOARD_SET = 0x10000;
inline constexpr std::uint32_t CLIPBOARD_READ = 0x20000;
inline constexpr std::uint32_t FILE_UPLOAD = 0x40000;
inline constexpr std::uint32_t FILE_DOWNLOAD = 0x80000;
inline constexpr std::uint32_t SERVER_COMMAND = 0x100000;
inline constexpr std::uint32_t ALL_OPERATIONS = 0x1F0000;
inline constexpr std::uint32_t ACTION = 0x1000000;
inline constexpr std::uint32_t LIST = 0x1000000;
inline constexpr std::uint32_t VIEW = 0x2000000;
inline constexpr std::uint32_t LAUNCH = 0x4000000;
inline constexpr std::uint32_t ALLOW_VIEW = 0x6000000;
inline constexpr std::uint32_t ALL_ACTIONS = 0x7000000;
inline constexpr std::uint32_t DEFAULT = 0x3000000;
inline constexpr std::uint32_t NONE = 0x0;
inline constexpr std::uint32_t ALL = 0x71F1F00;
}  // namespace apollo
inline constexpr std::uint32_t kApolloPermissionMask = 0x071F1F01;
using ApolloPermissions = std::uint32_t;

using Ipv4Address = std::array<std::uint8_t, 4>;

struct ServerInfoResponse {
    std::string host_name;
    ServerVersion app_version;
    std::string gfe_version;
    Uuid unique_id{};
    std::uint16_t https_port = 0;
    std::optional<std::uint16_t> external_port;
    std::uint32_t max_luma_pixels_hevc = 0;
    std::optional<MacAddress> mac;
    Ipv4Address local_ip{};
    ServerCodecModeSupport server_codec_mode_support = 0;
    bool paired = false;
    std::uint32_t current_game = 0;
    ServerState state = ServerState::Free;
    std::optional<ApolloPermissions> apollo_permissions;
    std::optional<Uuid> apollo_game_uuid;
    std::optional<std::string> foundation_sunshine_version;
    std::optional<std::string> foundation_app_list_etag;
};

struct AppListResponse {
    std::vector<App> apps;
};

tl::expected<ServerInfoResponse, ResponseError> serverinfo_parse(std::string_view text);
tl::expected<std::vector<App>, ResponseError> parse_app_list(std::string_view text);
// Four dot-separated signed numbers; the kind is Sunshine when the fourth is negative.
tl::expected<ServerVersion, ResponseError> parse_server_version(std::string_view text);
// Looks only at the last four bytes: "FREE" or "BUSY".
std::optional<ServerState> parse_server_state(std::string_view text);
// GameStream hosts put "Mjolnir" in their state text.
bool is_gfe_state(std::string_view text);

std::string describe(const ServerVersion& v);
std::string describe(const ServerInfoResponse& r);
std::string describe(const std::vector<App>& apps);

}  // namespace tessaline::host
