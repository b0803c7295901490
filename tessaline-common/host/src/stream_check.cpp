/*
 * Decides whether a host can serve the requested stream settings, and adjusts those settings for
 * GameStream hosts. The checks run in a fixed order and the first failure is the one returned; the
 * settings are changed only after all of them pass. Two lookup functions turn the resulting error
 * into a readable sentence or into its enumerator name.
 */
#include "tessaline/host/stream_check.h"

namespace tessaline::host {
namespace {

constexpr std::uint32_t kLargeSide = 4096;
constexpr std::uint32_t kUhdHeight = 2160;
constexpr std::uint32_t kHevcAndAv1Formats = 0xFF00;

bool is_sops_resolution(std::uint32_t width, std::uint32_t height) {
    return (width == 1280 && height == 720) || (width == 1920 && height == 1080) ||
           (width == 3840 && height == 2160);
}

}  // namespace

std::string_view message(StreamConfigError e) {
    switch (e) {
        case StreamConfigError::NotSupportedHdr:
            return "hdr not supported";
        case StreamConfigError::NotSupported4k:
            return "4k not supported";
        case StreamConfigError::NotSupported4kCodecMissing:
            return "4k not supported: Your device must support HEVC or AV1 to stream at 4k";
        case StreamConfigError::NotSupported4kUpdateGfe:
            return "4k not supported: Update GeForce Experience";
    }
    return {};
}

std::string_view debug(StreamConfigError e) {
    switch (e) {
        case StreamConfigError::NotSupportedHdr:
            return "NotSupportedHdr";
        case StreamConfigError::NotSupported4k:
            return "NotSupported4k";
        case StreamConfigError::NotSupported4kCodecMissing:
            return "NotSupported4kCodecMissing";
        case StreamConfigError::NotSupported4kUpdateGfe:
            return "NotSupported4kUpdateGfe";
    }
    return {};
}

tl::expected<void, StreamConfigError> check_stream_config(StreamSettings& s,
                                                          const ServerVersion& version,
                                                          std::string_view gfe_version,
                                                          ServerCodecModeSupport codecs) {
    // Either side above 4096 makes the stream large. 3840x2160 does not, since both sides are
    // within the limit, while 5120x2880 does through its width.
    const bool large = s.width > kLargeSide || s.height > kLargeSide;
    const bool gamestream = version.type == ServerType::NvidiaGameStream;
    const bool main10 = (codecs & codec::HEVC_MAIN10) != 0;

    if (s.hdr && !main10 && (codecs & codec::AV1_MAIN10) == 0) {
        return tl::unexpected(StreamConfigError::NotSupportedHdr);
    }
    // HDR accepts either Main10 bit, but a large stream from a GameStream host needs the HEVC one;
    // the AV1 bit alone does not satisfy this check.
    if (!main10 && gamestream && large) return tl::unexpected(StreamConfigError::NotSupported4k);
    if (large && (s.supported_video_formats & kHevcAndAv1Formats) == 0) {
        return tl::unexpected(StreamConfigError::NotSupported4kCodecMissing);
    }
    // GeForce Experience 2.x cannot stream above 2160 lines; newer hosts are not refused.
    if (s.height > kUhdHeight && gfe_version.size() >= 2 && gfe_version.substr(0, 2) == "2.") {
        // The dot is part of the match: 2.11 is refused, 20.1 is not, and an empty version passes.
        return tl::unexpected(StreamConfigError::NotSupported4kUpdateGfe);
    }
    // Other hosts get their settings back untouched; only GameStream hosts have fps and sops
    // rewritten below.
    if (!gamestream) return {};
    if (s.fps > 60) s.fps = 0;
    if (!is_sops_resolution(s.width, s.height)) s.sops = false;
    return {};
}

}  // namespace tessaline::host
