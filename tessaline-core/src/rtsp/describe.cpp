/*
 * Turns the text of a DESCRIBE body into a DescribeResult by plain substring searches, without a
 * full SDP parser and without state between calls. parse_describe_body resets the result, picks
 * one video format, reads the flags and leaves the surround layout to the end, because that is the
 * one step that can fail. On a non-zero return the earlier fields are already filled in and an
 * Opus layout may be half written, so check the return value before using the result.
 */
#include "rtsp/describe.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/core_log.h"

namespace tessaline::core {
namespace {

bool contains(std::string_view body, std::string_view text) {
    return body.find(text) != std::string_view::npos;
}

// Families are tried in the order AV1, HEVC, H.264. Within a family the order of the tests is the
// preference: 10-bit 4:4:4, 10-bit, 8-bit 4:4:4, then the base format. The better formats need
// both the client's bit and the host's bit; the base format is the fallback and is returned
// without a test of its own bit.
std::uint32_t pick_format(std::string_view body, const DescribeInputs& in) {
    const std::uint32_t f = in.supported_formats;
    const std::uint32_t host = in.server_codec_mode_support;
    auto offered = [&](std::uint32_t format, std::uint32_t codec) {
        return (f & format) && (host & codec);
    };
    if ((f & kVideoFormatMaskAv1) && contains(body, "AV1/90000")) {
        if (offered(kVideoFormatAv1High10_444, kScmAv1High10_444)) return kVideoFormatAv1High10_444;
        if (offered(kVideoFormatAv1Main10, kScmAv1Main10)) return kVideoFormatAv1Main10;
        if (offered(kVideoFormatAv1High8_444, kScmAv1High8_444)) return kVideoFormatAv1High8_444;
        return kVideoFormatAv1Main8;
    }
    // HEVC is recognised by how its parameter sets begin in the body, not by a codec name as AV1
    // is.
    if ((f & kVideoFormatMaskH265) && contains(body, "sprop-parameter-sets=AAAAAU")) {
        if (offered(kVideoFormatH265Rext10_444, kScmHevcRext10_444))
            return kVideoFormatH265Rext10_444;
        if (offered(kVideoFormatH265Main10, kScmHevcMain10)) return kVideoFormatH265Main10;
        if (offered(kVideoFormatH265Rext8_444, kScmHevcRext8_444)) return kVideoFormatH265Rext8_444;
        return kVideoFormatH265;
    }
    // Reached only when neither AV1 nor HEVC was chosen. Exactly 4096 does not warn, and the
    // warning changes nothing about the format returned.
    if (in.width > 4096 || in.height > 4096) {
        core_log(
            "WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K using H.264 "
            "will likely fail!\n");
    }
    return offered(kVideoFormatH264High8_444, kScmH264High8_444) ? kVideoFormatH264High8_444
                                                                 : kVideoFormatH264;
}

// The number after the first ':' that follows `key`, its base given by its prefix; 0 when the
// key is absent.
std::uint32_t flag_value(std::string_view body, std::string_view key) {
    const std::size_t at = body.find(key);
    if (at == std::string_view::npos) return 0;
    const std::size_t colon = body.find(':', at + key.size());
    if (colon == std::string_view::npos) return 0;
    // Bounded copy: strtoul needs a terminator and the body may hold none.
    const std::string number(body.substr(colon + 1, 32));
    // Base 0 reads "0x1F" as 31 and "010" as 8. Parsing stops at the first character that is not a
    // digit, so whatever else the 32 characters hold is ignored, and text without a number gives
    // 0.
    return static_cast<std::uint32_t>(std::strtoul(number.c_str(), nullptr, 0));
}

// Reads stream count, coupled count and mapping right after a surround-params match.
int read_layout(std::string_view body, std::size_t at, int n, OpusMultistreamConfig& out) {
    // Past the end this yields '\0', which is no digit, so a body cut short fails the digit tests
    // below instead of being read out of bounds.
    auto char_at = [&](std::size_t i) { return i < body.size() ? body[i] : '\0'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const char streams = char_at(at);
    if (!is_digit(streams)) {
        core_log("Invalid stream count: %c\n", streams);
        return -1;
    }
    const char coupled = char_at(at + 1);
    if (!is_digit(coupled)) {
        core_log("Invalid coupled stream count: %c\n", coupled);
        return -2;
    }
    // With n = 6 and "surround-params=642014235" the key has used up the first 6, so this reads 4
    // streams, 2 coupled and the mapping 0 1 4 2 3 5. The caller keeps n within 1 to 8.
    for (int i = 0; i < n; ++i) {
        const char c = char_at(at + 2 + static_cast<std::size_t>(i));
        if (!is_digit(c)) {
            core_log("Invalid mapping value at %d: %c\n", i, c);
            return -3;
        }
        out.mapping[i] = static_cast<std::uint8_t>(c - '0');
    }
    // The counts are stored only once the whole mapping has passed; a bad digit leaves them
    // untouched.
    out.channel_count = n;
    out.streams = streams - '0';
    out.coupled_streams = coupled - '0';
    return 0;
}

// Stereo has a fixed layout and never looks at the body. Other counts need a matching line, except
// that 6 channels fall back to a built-in layout when there is none.
int parse_surround(std::string_view body, int n, DescribeResult& out) {
    out.opus.sample_rate = 48000;
    out.high_quality_opus.sample_rate = 48000;
    if (n == 2) {
        out.opus.channel_count = 2;
        out.opus.streams = 1;
        out.opus.coupled_streams = 1;
        out.opus.mapping[0] = 0;
        out.opus.mapping[1] = 1;
        return 0;
    }
    const std::string key = "a=fmtp:97 surround-params=" + std::to_string(n);
    const std::size_t first = body.find(key);
    if (first == std::string_view::npos) {
        core_log("No surround parameters found for channel count: %d\n", n);
        if (n != 6) return -4;
        constexpr std::uint8_t kDefault51[6] = {0, 4, 1, 5, 2, 3};
        out.opus.channel_count = 6;
        out.opus.streams = 4;
        out.opus.coupled_streams = 2;
        for (int i = 0; i < 6; ++i) out.opus.mapping[i] = kDefault51[i];
        return 0;
    }
    // Bounds n before read_layout writes n mapping entries. It follows the search, so an
    // out-of-range count without a match returns -4 rather than -1.
    if (n >= 9 || n < 1) {
        core_log("Invalid channel count: %d\n", n);
        return -1;
    }
    if (const int error = read_layout(body, first + key.size(), n, out.opus); error != 0)
        return error;
    if (n == 6 || n == 8) {
        // The host lists the back and side pairs in the other order than the decoder expects.
        const std::uint8_t last = out.opus.mapping[n - 1];
        // Moves the last entry to index 3 and shifts the others up by one: 0 1 4 2 3 5 becomes 0 1
        // 4 5 2 3.
        for (int i = n - 1; i > 3; --i) out.opus.mapping[i] = out.opus.mapping[i - 1];
        out.opus.mapping[3] = last;
    }
    // A second match of the same key describes the high-quality layout. It stays in the host's
    // order, and if it is malformed the whole parse fails.
    const std::size_t second = body.find(key, first + key.size());
    if (second != std::string_view::npos) {
        if (const int error = read_layout(body, second + key.size(), n, out.high_quality_opus);
            error != 0) {
            return error;
        }
        out.high_quality_offered = true;
    }
    return 0;
}

}  // namespace

int parse_describe_body(std::string_view body, const DescribeInputs& in, DescribeResult& out) {
    out = DescribeResult{};
    out.video_format = pick_format(body, in);
    out.rfi_offered = contains(body, "x-nv-video[0].refPicInvalidation");
    if (!out.rfi_offered) core_log("Reference frame invalidation is not supported by this host\n");
    out.feature_flags = flag_value(body, "x-ss-general.featureFlags");
    out.encryption_supported = flag_value(body, "x-ss-general.encryptionSupported");
    out.encryption_requested = flag_value(body, "x-ss-general.encryptionRequested");
    return parse_surround(body, in.channel_count, out);
}

}  // namespace tessaline::core
