/*
 * Turns the XML bodies of the server-information and application-list answers into records, and
 * formats those records as text. Both parsers check the document root first, then read children
 * through small helpers that convert the text and wrap failures as ResponseError; the first
 * failure ends the parse and no partial record is returned. serverinfo_parse also settles the
 * host's kind, starting from the version number and letting extra tags and the state text override
 * it. The order of its steps decides both which kind wins and which error is reported.
 */
#include "server_info_parse.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/log.h"

namespace tessaline::host {
namespace {

constexpr std::string_view kTarget = "tessaline_common::http::serverinfo";

template <typename T>
using Result = tl::expected<T, ResponseError>;

// The text of a child that may be missing or empty: nothing in both cases.
std::optional<std::string_view> optional_text(XmlElement root, std::string_view name) {
    // The error is dropped here, so callers see only that no text was available; code that wants
    // to log the reason calls xml_child_text directly.
    auto text = xml_child_text(root, name);
    if (!text) return std::nullopt;
    return *text;
}

Result<std::string> required_text(XmlElement root, std::string_view name) {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    return std::string(*text);
}

// The result type follows the parser passed in: parse_u16 yields a 16-bit field and parse_u32 a
// 32-bit one. A lookup error is passed on unchanged, while a conversion error is wrapped as an
// integer error.
template <typename Parse>
auto required_number(XmlElement root, std::string_view name, Parse parse)
    -> Result<typename decltype(parse(std::string_view()))::value_type> {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    auto value = parse(*text);
    if (!value) return tl::unexpected(ResponseError::integer(value.error()));
    return *value;
}

Result<Uuid> required_uuid(XmlElement root, std::string_view name) {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    auto uuid = parse_uuid(*text);
    if (!uuid) return tl::unexpected(ResponseError::uuid(uuid.error()));
    return *uuid;
}

Result<Ipv4Address> required_ipv4(XmlElement root, std::string_view name) {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    Ipv4Address address{};
    // inet_pton reads up to a terminating NUL, which a string_view does not promise, so the text
    // is copied first. The four bytes arrive in network order, making address[0] the first number
    // of the dotted form.
    const std::string zero_terminated(*text);
    if (zero_terminated.size() != text->size() ||
        inet_pton(AF_INET, zero_terminated.c_str(), address.data()) != 1) {
        return tl::unexpected(ResponseError::addr("invalid IPv4 address syntax"));
    }
    return address;
}

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

std::string_view server_type_name(ServerType type) {
    switch (type) {
        case ServerType::NvidiaGameStream:
            return "NvidiaGameStream";
        case ServerType::Sunshine:
            return "Sunshine";
        case ServerType::Apollo:
            return "Apollo";
        case ServerType::FoundationSunshine:
            return "FoundationSunshine";
    }
    // Reached only by a value outside the enumeration; a new kind needs its own case above.
    return "?";
}

// "7.1.431.-1" gives 7, 1, 431 and -1 and so Sunshine; a fourth number of zero or more gives
// NvidiaGameStream. This is only a first guess, which serverinfo_parse may replace.
Result<ServerVersion> parse_server_version(std::string_view text) {
    std::array<std::int32_t, 4> parts{};
    std::optional<std::string_view> rest = text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // No text is left because the previous part had no dot: "7.1.431" stops here when the
        // fourth part is due. Parts are converted as they are split, so a bad number early on is
        // reported before a missing part.
        if (!rest) return tl::unexpected(ResponseError::server_version_pattern());
        std::string_view part = *rest;
        // Cleared before the search, so that rest is set again only when a dot is found; otherwise
        // the next round would read the same text twice.
        rest.reset();
        if (i + 1 < parts.size()) {
            // The fourth part keeps whatever follows, dots included.
            const std::size_t dot = part.find('.');
            if (dot != std::string_view::npos) {
                rest = part.substr(dot + 1);
                part = part.substr(0, dot);
            }
        }
        auto value = parse_i32(part);
        if (!value) return tl::unexpected(ResponseError::server_version_int(value.error()));
        parts[i] = *value;
    }
    return ServerVersion{parts[0], parts[1], parts[2], parts[3],
                         parts[3] < 0 ? ServerType::Sunshine : ServerType::NvidiaGameStream};
}

std::optional<ServerState> parse_server_state(std::string_view text) {
    // Without this guard the subtraction below would wrap around for short text, and substr would
    // throw std::out_of_range.
    if (text.size() < 4) return std::nullopt;
    const std::string_view tail = text.substr(text.size() - 4);
    if (tail == "FREE") return ServerState::Free;
    if (tail == "BUSY") return ServerState::Busy;
    return std::nullopt;
}

bool is_gfe_state(std::string_view text) {
    return text.find("Mjolnir") != std::string_view::npos;
}

Result<ServerInfoResponse> serverinfo_parse(std::string_view body) {
    auto doc = parse_xml(body);
    if (!doc) return tl::unexpected(doc.error());
    auto root_found = check_response_root(*doc);
    if (!root_found) return tl::unexpected(root_found.error());
    const XmlElement root = *root_found;
    ServerInfoResponse info;

    // Fetched first because the kind depends on it, but turned into a ServerState only at the end.
    // A missing state is thus reported before other field errors, and an unknown one after them.
    auto state_text = required_text(root, "state");
    if (!state_text) return tl::unexpected(state_text.error());

    // A missing address only logs a warning and leaves mac unset, but an address that is present
    // and malformed fails the whole answer.
    if (auto mac_text = optional_text(root, "mac")) {
        auto mac = mac_parse(*mac_text);
        if (!mac) return tl::unexpected(ResponseError::mac(mac.error()));
        info.mac = *mac;
    } else {
        pelsar::log::warn(kTarget, "failed to get mac from host response");
    }

    if (auto port_text = xml_child_text(root, "ExternalPort")) {
        // Three outcomes: a missing element is logged with its error, an empty one leaves the port
        // unset without a log line, and text that is not a 16-bit number fails the parse.
        if (!port_text->empty()) {
            auto port = parse_u16(*port_text);
            if (!port) return tl::unexpected(ResponseError::integer(port.error()));
            info.external_port = *port;
        }
    } else {
        pelsar::log::emit(pelsar::log::Level::Warn, kTarget,
                          "failed to get external port from host response",
                          {pelsar::log::Field{"error", port_text.error().message()}});
    }

    auto version_text = required_text(root, "appversion");
    if (!version_text) return tl::unexpected(version_text.error());
    // Validated before the tags below are read, since its type is the starting value for the kind.
    auto version = parse_server_version(*version_text);
    if (!version) return tl::unexpected(version.error());
    info.app_version = *version;

    bool apollo_tags = false;
    // The element's mere presence marks the host as Apollo; its text is needed only to fill in the
    // game's UUID. That is why presence is tested separately from the text.
    if (xml_has_child(root, "currentgameuuid")) {
        apollo_tags = true;
        if (auto uuid_text = optional_text(root, "currentgameuuid")) {
            auto uuid = parse_uuid(*uuid_text);
            if (!uuid) return tl::unexpected(ResponseError::uuid(uuid.error()));
            info.apollo_game_uuid = *uuid;
        }
    }
    bool permission_present = false;
    if (auto permission_text = optional_text(root, "Permission")) {
        auto permission = parse_u32(*permission_text);
        if (!permission) return tl::unexpected(ResponseError::integer(permission.error()));
        // Unknown bits are dropped here, so 0xFFFFFFFF is stored as 0x071F1F01. A value of zero is
        // still stored and still counts as an Apollo sign.
        info.apollo_permissions = *permission & kApolloPermissionMask;
        permission_present = true;
        apollo_tags = true;
    }
    if (auto text = optional_text(root, "SunshineVersion"))
        info.foundation_sunshine_version = std::string(*text);
    if (auto text = optional_text(root, "appListEtag"))
        info.foundation_app_list_etag = std::string(*text);

    // Later checks outrank earlier ones: version number, Apollo tags, Foundation tags, then the
    // state text. A fourth number of -1 starts as Sunshine, a Permission element makes it Apollo,
    // and an added SunshineVersion makes it FoundationSunshine.
    ServerType kind = version->type;
    if (info.foundation_sunshine_version || info.foundation_app_list_etag) {
        kind = ServerType::FoundationSunshine;
        // Only Permission triggers the warning; a currentgameuuid element beside Foundation tags
        // does not. The kind stays FoundationSunshine either way.
        if (permission_present) {
            pelsar::log::warn(
                kTarget,
                "Got a \"/serverinfo\" response that could both match an Apollo host and "
                "Sunshine Foundation host. This could lead to incorrect feature detection.");
        }
    } else if (apollo_tags) {
        kind = ServerType::Apollo;
    }
    // Must stay after the tag checks, because this marker overrides whatever they chose.
    if (is_gfe_state(*state_text)) kind = ServerType::NvidiaGameStream;
    // Replaces the guess stored with the version earlier, so readers of app_version.type see the
    // final kind.
    info.app_version.type = kind;

    // From here on every field is mandatory: a missing element or unreadable value returns an
    // error, and the first one in this order is the one reported.
    auto host_name = required_text(root, "hostname");
    if (!host_name) return tl::unexpected(host_name.error());
    info.host_name = std::move(*host_name);
    auto gfe = required_text(root, "GfeVersion");
    if (!gfe) return tl::unexpected(gfe.error());
    info.gfe_version = std::move(*gfe);
    auto unique_id = required_uuid(root, "uniqueid");
    if (!unique_id) return tl::unexpected(unique_id.error());
    info.unique_id = *unique_id;
    auto https_port = required_number(root, "HttpsPort", parse_u16);
    if (!https_port) return tl::unexpected(https_port.error());
    info.https_port = *https_port;
    auto luma = required_number(root, "MaxLumaPixelsHEVC", parse_u32);
    if (!luma) return tl::unexpected(luma.error());
    info.max_luma_pixels_hevc = *luma;
    auto local_ip = required_ipv4(root, "LocalIP");
    if (!local_ip) return tl::unexpected(local_ip.error());
    info.local_ip = *local_ip;
    auto codecs = required_number(root, "ServerCodecModeSupport", parse_u32);
    if (!codecs) return tl::unexpected(codecs.error());
    info.server_codec_mode_support = *codecs;
    auto pair_status = required_number(root, "PairStatus", parse_u32);
    if (!pair_status) return tl::unexpected(pair_status.error());
    // Any non-zero number counts as paired, unlike the HDR flag in parse_app_list, which must be
    // exactly 1.
    info.paired = *pair_status != 0;
    auto current_game = required_number(root, "currentgame", parse_u32);
    if (!current_game) return tl::unexpected(current_game.error());
    info.current_game = *current_game;

    // Text ending in neither "FREE" nor "BUSY" fails the answer, so the default state in info
    // never reaches a caller.
    const auto state = parse_server_state(*state_text);
    if (!state) return tl::unexpected(ResponseError::server_state());
    info.state = *state;
    return info;
}

Result<std::vector<App>> parse_app_list(std::string_view body) {
    auto doc = parse_xml(body);
    if (!doc) return tl::unexpected(doc.error());
    auto root = check_response_root(*doc);
    if (!root) return tl::unexpected(root.error());
    std::vector<App> apps;
    // One faulty entry fails the entire list instead of being skipped. A valid root without App
    // children gives an empty list, not an error.
    for (const XmlElement element : xml_child_elements(*root, "App")) {
        App app;
        auto title = required_text(element, "AppTitle");
        if (!title) return tl::unexpected(title.error());
        app.title = std::move(*title);
        auto id = required_number(element, "ID", parse_u32);
        if (!id) return tl::unexpected(id.error());
        app.id = *id;
        // A missing element is read as "0" and so as no HDR support, while text that is not a
        // number is still an error. A number such as 2 parses but leaves the flag false.
        const std::string_view hdr_text = optional_text(element, "IsHdrSupported").value_or("0");
        auto hdr = parse_u32(hdr_text);
        if (!hdr) return tl::unexpected(ResponseError::integer(hdr.error()));
        app.is_hdr_supported = *hdr == 1;
        apps.push_back(std::move(app));
    }
    return apps;
}

std::string describe(const ServerVersion& v) {
    // Doubled braces print as single ones. The fourth number appears as sunshine_identifier
    // whatever the kind is.
    return fmt::format(
        "ServerVersion {{ major: {}, minor: {}, patch: {}, sunshine_identifier: {}, server_type: "
        "{} }}",
        v.major, v.minor, v.patch, v.fourth, server_type_name(v.type));
}

std::string describe(const ServerInfoResponse& r) {
    // Arguments are matched to placeholders by position, so a new field must be added at the same
    // place in both. Optional fields print as Some(...) or None, and {:?} quotes and escapes text
    // received from the host.
    return fmt::format(
        "ServerInfoResponse {{ host_name: {:?}, app_version: {}, gfe_version: {:?}, unique_id: {}, "
        "https_port: {}, external_port: {}, max_luma_pixels_hevc: {}, mac: {}, local_ip: "
        "{}.{}.{}.{}, "
        "server_codec_mode_support: {:#x}, paired: {}, current_game: {}, state: {}, "
        "apollo_permissions: {}, apollo_game_uuid: {}, foundation_sunshine_version: {}, "
        "foundation_app_list_etag: {} }}",
        r.host_name, describe(r.app_version), r.gfe_version, uuid_to_string(r.unique_id),
        r.https_port, r.external_port ? fmt::format("Some({})", *r.external_port) : "None",
        r.max_luma_pixels_hevc, r.mac ? "Some(" + mac_debug(*r.mac) + ")" : "None", r.local_ip[0],
        r.local_ip[1], r.local_ip[2], r.local_ip[3], r.server_codec_mode_support, r.paired,
        r.current_game, r.state == ServerState::Free ? "Free" : "Busy",
        r.apollo_permissions ? fmt::format("Some({:#x})", *r.apollo_permissions) : "None",
        r.apollo_game_uuid ? "Some(" + uuid_to_string(*r.apollo_game_uuid) + ")" : "None",
        optional_debug(r.foundation_sunshine_version), optional_debug(r.foundation_app_list_etag));
}

std::string describe(const std::vector<App>& apps) {
    std::string out = "[";
    for (const App& app : apps) {
        // The opening bracket makes the length 1, so a longer string means an entry has been
        // written and a separator is due. An empty list prints as "[]".
        if (out.size() > 1) out += ", ";
        out += fmt::format("App {{ id: {}, title: {:?}, is_hdr_supported: {} }}", app.id, app.title,
                           app.is_hdr_supported);
    }
    return out + "]";
}

}  // namespace tessaline::host
