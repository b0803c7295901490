/*
 * Turns a launch request into query pairs and reads the XML answers to launch, resume and cancel.
 * append_launch_query writes the pairs in a fixed order through small formatting helpers. The
 * three parsers share one path: parse the document, get its root, read the child elements, and
 * return the first failure as a ResponseError. The describe functions render requests and answers
 * as text, with optional values as Some(...) or None.
 */
#include "launch.h"

#include <fmt/format.h>
#include <cstring>

#include "base/panic.h"
#include "base/utf8.h"

namespace tessaline::host {
namespace {

std::string_view flag(bool on) {
    return on ? "1" : "0";
}

void append_u32(Query& query, std::string_view key, std::uint32_t value) {
    NumberBuffer buffer;
    query.append_pair(key, format_u32(value, buffer));
}

void append_i32(Query& query, std::string_view key, std::int32_t value) {
    NumberBuffer buffer;
    query.append_pair(key, format_i32(value, buffer));
}

std::string describe_url(const std::optional<std::string>& url) {
    return url ? fmt::format("Some({:?})", *url) : std::string("None");
}

// `sessionUrl0`: absent gives no URL, present without text is an error.
tl::expected<std::optional<std::string>, ResponseError> session_url(XmlElement root) {
    if (!xml_has_child(root, "sessionUrl0")) return std::optional<std::string>();
    auto text = xml_child_text(root, "sessionUrl0");
    if (!text) return tl::unexpected(text.error());
    return std::optional<std::string>(std::string(*text));
}

// Passes on the error of xml_child_text, or wraps the number error when the text is no u32, such
// as "-1" or "4294967296".
tl::expected<std::uint32_t, ResponseError> child_u32(XmlElement root, std::string_view name) {
    auto text = xml_child_text(root, name);
    if (!text) return tl::unexpected(text.error());
    auto value = parse_u32(*text);
    if (!value) return tl::unexpected(ResponseError::integer(value.error()));
    return *value;
}

}  // namespace

// Arguments match the placeholders by position, and the remote input key is not among them. A new
// field needs its placeholder and its argument at the same place in the order.
std::string describe(const LaunchRequest& r) {
    return fmt::format(
        "LaunchRequest {{ extra_query: {:?}, core_version: {}, audio_channel_count: {}, "
        "audio_channel_mask: {}, remote_input_key: <redacted>, app_id: {}, width: {}, height: {}, "
        "fps: {}, gamepad_mask: {}, remote_input_key_id: {}, sops: {}, hdr: {}, "
        "local_audio_play_mode: {}, gamepad_persist: {} }}",
        r.extra_query, r.core_version ? fmt::format("Some({})", *r.core_version) : "None",
        r.audio_channel_count, r.audio_channel_mask, r.app_id, r.width, r.height, r.fps,
        r.gamepad_mask, r.remote_input_key_id, r.sops, r.hdr, r.local_audio_play_mode,
        r.gamepad_persist);
}

// For 1920, 1080 and 60, used grows through 4, 5, 9, 10 and 12, and the result is the 12
// characters 1920x1080x60. The view has no terminating null and is valid only as long as the
// caller's buffer.
std::string_view format_launch_mode(const LaunchRequest& request, LaunchModeBuffer& buffer) {
    std::size_t used = 0;
    const auto put = [&](std::string_view part) {
        // A u32 has at most 10 digits, so three of them and two separators need 32 of the 35
        // bytes. The check matters if the format grows.
        if (used + part.size() > buffer.size()) pelsar::panic("launch mode buffer too small");
        std::memcpy(buffer.data() + used, part.data(), part.size());
        used += part.size();
    };
    // One buffer serves all three numbers because put copies each text out before the next is
    // formatted.
    NumberBuffer number;
    put(format_u32(request.width, number));
    put("x");
    put(format_u32(request.height, number));
    put("x");
    put(format_u32(request.fps, number));
    return std::string_view(buffer.data(), used);
}

void append_launch_query(Query& query, const LaunchRequest& r) {
    // The extra pairs come first and pass through append_pair like the others, instead of being
    // pasted in as raw text.
    for (const auto& [key, value] : parse_form_pairs(r.extra_query)) query.append_pair(key, value);
    append_u32(query, "appid", r.app_id);
    LaunchModeBuffer mode;
    query.append_pair("mode", format_launch_mode(r, mode));
    query.append_pair("additionalStates", "1");
    query.append_pair("sops", flag(r.sops));
    // Without HDR these pairs are left out altogether, not sent as 0.
    if (r.hdr) {
        query.append_pair("hdrMode", "1");
        query.append_pair("clientHdrCapVersion", "0");
        query.append_pair("clientHdrCapSupportedFlagsInUint32", "0");
        query.append_pair("clientHdrCapMetaDataId", "NV_STATIC_METADATA_TYPE_1");
        query.append_pair("clientHdrCapDisplayData", "0x0x0x0x0x0x0x0x0x0x0");
    }
    // The 16 key bytes fill exactly 32 hex characters with no room for a terminator, hence the
    // explicit length below.
    std::array<char, 32> rikey;
    hex_lower(r.remote_input_key, rikey);
    query.append_pair("rikey", std::string_view(rikey.data(), rikey.size()));
    append_u32(query, "rikeyid", r.remote_input_key_id);
    query.append_pair("localAudioPlayMode", flag(r.local_audio_play_mode));
    // The mask goes into the upper 16 bits and the count into the lower: mask 0x3 with count 2
    // gives 0x30002, sent as 196610. A count above 65535 would run into the mask, and mask bits
    // above the lowest 16 are shifted out.
    append_u32(query, "surroundAudioInfo", (r.audio_channel_mask << 16) | r.audio_channel_count);
    append_i32(query, "remoteControllersBitmap", r.gamepad_mask);
    append_i32(query, "gcmap", r.gamepad_mask);
    query.append_pair("gcpersist", flag(r.gamepad_persist));
    // An unset core_version adds no pair, though the extra pairs may still bring their own
    // corever.
    if (r.core_version) append_u32(query, "corever", *r.core_version);
}

// The root has to pass check_response_root before an element is read. An answer without
// sessionUrl0 still succeeds with an empty URL, but gamesession must hold a valid u32.
tl::expected<LaunchResponse, ResponseError> parse_launch_response(std::string_view text) {
    auto doc = parse_xml(text);
    if (!doc) return tl::unexpected(doc.error());
    auto root = check_response_root(*doc);
    if (!root) return tl::unexpected(root.error());
    auto url = session_url(*root);
    if (!url) return tl::unexpected(url.error());
    auto session = child_u32(*root, "gamesession");
    if (!session) return tl::unexpected(session.error());
    return LaunchResponse{*session, std::move(*url)};
}

// Accepts 0 as a valid resume value; the caller decides whether that is a refusal.
tl::expected<ResumeResponse, ResponseError> parse_resume_response(std::string_view text) {
    auto doc = parse_xml(text);
    if (!doc) return tl::unexpected(doc.error());
    auto root = find_response_root(*doc);
    if (!root) return tl::unexpected(root.error());
    auto url = session_url(*root);
    if (!url) return tl::unexpected(url.error());
    auto resume = child_u32(*root, "resume");
    if (!resume) return tl::unexpected(resume.error());
    return ResumeResponse{*resume, std::move(*url)};
}

// Reads cancel as text, so a value that is not a number is no error here.
tl::expected<CancelResponse, ResponseError> parse_cancel_response(std::string_view text) {
    auto doc = parse_xml(text);
    if (!doc) return tl::unexpected(doc.error());
    auto root = find_response_root(*doc);
    if (!root) return tl::unexpected(root.error());
    auto cancel = xml_child_text(*root, "cancel");
    if (!cancel) return tl::unexpected(cancel.error());
    // pugixml hands back valid UTF-8 for a UTF-8 document; trim needs that.
    const std::string_view value =
        pelsar::utf8::is_valid(*cancel) ? pelsar::utf8::trim(*cancel) : *cancel;
    // Only "0" means not cancelled: " 0 " is trimmed and gives false, while "1" or other text
    // gives true.
    return CancelResponse{value != "0"};
}

std::string describe(const LaunchResponse& r) {
    return fmt::format("LaunchResponse {{ game_session: {}, rtsp_session_url: {} }}",
                       r.game_session, describe_url(r.rtsp_session_url));
}
std::string describe(const ResumeResponse& r) {
    return fmt::format("ResumeResponse {{ resume: {}, rtsp_session_url: {} }}", r.resume,
                       describe_url(r.rtsp_session_url));
}
std::string describe(const CancelResponse& r) {
    return fmt::format("CancelResponse {{ cancelled: {} }}", r.cancelled);
}

}  // namespace tessaline::host
