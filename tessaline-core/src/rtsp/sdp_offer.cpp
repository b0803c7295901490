/*
 * Builds the text that the client announces to the host: a short header, one "a=" line per
 * attribute, and a trailer with the video port. build_sdp_offer turns the host address into text,
 * gets the ordered attribute list from build through build_sdp_attributes, and joins the pieces.
 * build both reads and writes the shared connection state, so encryption has to be settled before
 * the packet size and the audio encryption that depend on it. A failed attribute travels up as
 * bad_alloc and leaves as an empty optional.
 */
#include "rtsp/sdp_offer.h"

#include <new>

#include "control/control_stream.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/sockets.h"

namespace tessaline::core {
namespace {

constexpr std::uint32_t kFormatMask444 = 0xCC04;
constexpr std::uint32_t kFormatMask10Bit = 0xAA00;
// Size of the header buffer and of the trailer buffer, each of which holds several lines.
// Attribute lines are joined in a std::string and are not bound by it.
constexpr std::size_t kSdpLineLimit = 128;

std::string num(long long value) {
    return std::to_string(value);
}

// Sunshine hosts only: what both sides support and want, with the host's wish winning.
std::uint32_t negotiate_encryption(const ConnectionState& st) {
    std::uint32_t enabled = 0;
    const std::uint32_t asked = st.config.encryption_flags;
    // Control encryption needs only the host's support; neither the client's flags nor the host's
    // request is looked at.
    if (st.encryption_supported & kEncryptionControlV2) enabled |= kEncryptionControlV2;
    if (st.encryption_supported & kEncryptionVideo) {
        // The client's wish is tested first, so the log line appears only when the host overrides
        // an opt-out. Without host support neither wish counts.
        if (asked & kConfigEncryptVideo) {
            enabled |= kEncryptionVideo;
        } else if (st.encryption_requested & kEncryptionVideo) {
            core_log(
                "Enabling video encryption by host request despite client opt-out. Performance may "
                "suffer!");
            enabled |= kEncryptionVideo;
        }
    }
    if (st.encryption_supported & kEncryptionAudio) {
        if (asked & kConfigEncryptAudio) {
            enabled |= kEncryptionAudio;
        } else if (st.encryption_requested & kEncryptionAudio) {
            core_log(
                "Enabling audio encryption by host request despite client opt-out. Audio quality "
                "may suffer!");
            enabled |= kEncryptionAudio;
        }
    }
    return enabled;
}

void build(SdpAttributes& a, const std::string& address_text) {
    ConnectionState& st = connection_state();
    const HostVersion& v = st.host_version;
    const StreamConfiguration& c = st.config;
    const int major = v.major;
    const std::uint32_t format = st.negotiated_video_format;
    // The channel count sits in bits 8 to 15 and the speaker mask above them: 0x3F06CA gives 6
    // channels and mask 63.
    const int channels = static_cast<int>((c.audio_configuration >> 8) & 0xFF);
    const int mask = static_cast<int>(c.audio_configuration >> 16);
    // Turns a refused attribute into an exception, so the long list below needs no check after
    // each entry.
    auto add = [&](std::string_view name, std::string_view value) {
        if (!add_sdp_attribute(a, name, value)) throw std::bad_alloc();
    };

    // The announced rate is 80 percent of the configured one, less 500 for remote streaming,
    // capped at 100000. A remote 20000 becomes 16000, then 15500; a remote 600 becomes 480 and
    // stays there, since only rates above 500 are reduced.
    long long bitrate = static_cast<long long>(c.bitrate_kbps * 0.8);
    if (c.streaming_remotely == kStreamCfgRemote && bitrate > 500) bitrate -= 500;
    if (bitrate > 100000) bitrate = 100000;

    if (v.is_sunshine()) {
        add("x-ml-general.featureFlags", "3");
        // Must run before the packet size and the audio encryption are worked out, as both read
        // these bits. For other hosts the stored bits are left as they are.
        st.encryption_enabled = negotiate_encryption(st);
        add("x-ss-general.encryptionEnabled", num(st.encryption_enabled));
        add("x-ss-video[0].chromaSamplingType", (format & kFormatMask444) ? "1" : "0");
    }
    add("x-nv-video[0].clientViewportWd", num(c.width));
    add("x-nv-video[0].clientViewportHt", num(c.height));
    add("x-nv-video[0].maxFPS", num(c.fps));
    // The reduced size goes into the shared configuration, so later readers see it too: 1392
    // becomes 1360. Build the offer once per configuration, since each run subtracts again.
    if (st.encryption_enabled & kEncryptionVideo) st.config.packet_size -= 32;
    add("x-nv-video[0].packetSize", num(st.config.packet_size));
    add("x-nv-video[0].rateControlMode", "4");
    add("x-nv-video[0].timeoutLengthMs", "7000");
    add("x-nv-video[0].framesWithInvalidRefThreshold", "0");
    if (major < 5) {
        if (c.streaming_remotely == kStreamCfgRemote) {
            add("x-nv-video[0].averageBitrate", "4");
            add("x-nv-video[0].peakBitrate", "4");
        }
        add("x-nv-vqos[0].bw.minimumBitrate", num(bitrate));
        add("x-nv-vqos[0].bw.maximumBitrate", num(bitrate));
    } else {
        add("x-nv-video[0].initialBitrateKbps", num(bitrate));
        add("x-nv-video[0].initialPeakBitrateKbps", num(bitrate));
        add("x-nv-vqos[0].bw.minimumBitrateKbps", num(bitrate));
        add("x-nv-vqos[0].bw.maximumBitrateKbps", num(bitrate));
        // The configured rate before the reduction and the cap, for example 20000 where the
        // entries above say 16000.
        if (v.is_sunshine()) add("x-ml-video.configuredBitrateKbps", num(c.bitrate_kbps));
    }
    add("x-nv-vqos[0].fec.enable", "1");
    add("x-nv-vqos[0].videoQualityScoreUpdateTime", "5000");
    const bool local = c.streaming_remotely == kStreamCfgLocal;
    add("x-nv-vqos[0].qosTrafficType", local ? "5" : "0");
    add("x-nv-aqos.qosTrafficType", local ? "4" : "0");

    if (major == 4) {
        add("x-nv-general.serverAddress", "rtsp://" + address_text + ":" + num(st.rtsp_port));
    } else if (major == 3) {
        add("x-nv-general.serverAddress", address_text);
        add("x-nv-general.featureFlags", "BwAA");
        for (int i = 0; i < 4; ++i) add("x-nv-video[" + num(i) + "].transferProtocol", "AQAA");
        // Second entry of this name for stream 0: the list only appends, so the "4" added earlier
        // is still sent ahead of it.
        add("x-nv-video[0].rateControlMode", "BAAA");
        for (int i = 1; i < 4; ++i) add("x-nv-video[" + num(i) + "].rateControlMode", "BQAA");
        add("x-nv-vqos[0].bw.flags", "14083");
        for (int i = 0; i < 4; ++i)
            add("x-nv-vqos[" + num(i) + "].videoQosMaxConsecutiveDrops", "0");
    } else {
        if (!v.at_least(7, 1, 431)) {
            add("x-nv-general.useReliableUdp", "1");
            add("x-nv-ri.useControlChannel", "1");
            // Both dimensions must reach 4K for the lower percentage: 3840x2160 gives 5, while
            // 3840x1600 gives 20.
            add("x-nv-vqos[0].fec.repairPercent", (c.width < 3840 || c.height < 2160) ? "20" : "5");
        } else {
            // The client's flag alone is enough here, as is the negotiated bit. Hosts below
            // 7.1.431 do not reach this line and keep the stored value.
            st.audio_encrypted = (c.encryption_flags & kConfigEncryptAudio) ||
                                 (st.encryption_enabled & kEncryptionAudio);
            add("x-nv-general.featureFlags", st.audio_encrypted ? "167" : "135");
            add("x-nv-general.useReliableUdp", "13");
            add("x-nv-vqos[0].fec.minRequiredFecPackets", "2");
            add("x-nv-vqos[0].bllFec.enable", "0");
        }
        // One small dimension is enough: 640x480 turns it on, 1280x720 leaves it off.
        const bool drc = v.at_least(7, 1, 446) && (c.width < 720 || c.height < 540);
        add("x-nv-vqos[0].drc.enable", drc ? "1" : "0");
        if (drc) add("x-nv-vqos[0].drc.tableType", "2");
        add("x-nv-general.enableRecoveryMode", "0");
    }

    if (major >= 4) {
        const std::uint32_t caps = st.decoder.capabilities;
        // The top byte of the capabilities is the slice count: 0x04000000 gives 4. A zero top byte
        // falls back to 1, so 0 is never announced.
        add("x-nv-video[0].videoEncoderSlicesPerFrame", num(caps >= 0x01000000 ? (caps >> 24) : 1));
        const bool hevc = (format & kVideoFormatMaskH265) != 0;
        const bool av1 = (format & kVideoFormatMaskAv1) != 0;
        // AV1 takes precedence in both entries; with it the HEVC entry is left out altogether
        // rather than sent as "0".
        if (!av1) add("x-nv-clientSupportHevc", hevc ? "1" : "0");
        add("x-nv-vqos[0].bitStreamFormat", av1 ? "2" : hevc ? "1" : "0");
        if (hevc && !v.at_least(7, 1, 408)) {
            core_log("Disabling split encode for HEVC on older GFE version");
            add("x-nv-video[0].encoderFeatureSetting", "0");
        }
    }
    if (major >= 7) {
        add("x-nv-video[0].dynamicRangeMode", (format & kFormatMask10Bit) ? "1" : "0");
        add("x-nv-video[0].maxNumReferenceFrames", rfi_supported_by_decoder() ? "0" : "1");
        add("x-nv-video[0].clientRefreshRateX100", num(c.client_refresh_rate_x100));
    }
    if (major >= 4) {
        add("x-nv-audio.surround.numChannels", num(channels));
        add("x-nv-audio.surround.channelMask", num(mask));
        add("x-nv-audio.surround.enable", channels >= 3 ? "1" : "0");
    }
    st.audio_high_quality = false;
    // This renderer declares no capability that would ask for 10 ms packets.
    st.audio_packet_duration_ms = 5;
    if (major >= 7) {
        // All four conditions must hold, and the rate tested is the configured one, not the
        // reduced one. Hosts below major 7 keep the false set above.
        st.audio_high_quality = c.bitrate_kbps >= 15000 && channels >= 3 &&
                                st.high_quality_surround_offered &&
                                (st.audio.capabilities & 0x08) == 0;
        add("x-nv-audio.surround.AudioQuality", st.audio_high_quality ? "1" : "0");
        add("x-nv-aqos.packetDuration", num(st.audio_packet_duration_ms));
        // The colour range takes bit 0 and the colour space the bits above it: space 1 with range
        // 1 gives 3.
        add("x-nv-video[0].encoderCscMode", num((c.color_space * 2) | c.color_range));
    }
}

}  // namespace

// Appends without looking for an earlier entry of the same name, so order and duplicates are kept.
// A name of 128 characters passes and one of 129 is refused.
bool add_sdp_attribute(SdpAttributes& list, std::string_view name, std::string_view value) {
    if (name.size() > kSdpMaxNameLength) return false;
    try {
        list.push_back({std::string(name), std::string(value)});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A failure returns no list, but changes already made to the connection state are not undone.
std::optional<SdpAttributes> build_sdp_attributes(const std::string& address_text) {
    SdpAttributes list;
    try {
        build(list, address_text);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return list;
}

std::optional<std::string> build_sdp_offer(int client_version) {
    const ConnectionState& st = connection_state();
    char address[64];
    if (address_to_text(st.host_address, address, sizeof address) <= 0) return std::nullopt;
    const auto attributes = build_sdp_attributes(address);
    if (!attributes) return std::nullopt;

    char header[kSdpLineLimit];
    const int header_length = bounded_format(
        header, sizeof header, "v=0\r\no=android 0 %d IN %s %s\r\ns=NVIDIA Streaming Client\r\n",
        client_version, st.host_address.ss_family == AF_INET6 ? "IPv6" : "IPv4", address);
    char trailer[kSdpLineLimit];
    // Hosts below major 4 get a fixed port; later ones get the port held in the connection state.
    const int trailer_length = bounded_format(trailer, sizeof trailer, "t=0 0\r\nm=video %d  \r\n",
                                              st.host_version.major < 4 ? 47996 : st.video_port);
    // Negative lengths have to be caught before the casts below, which would turn them into huge
    // sizes.
    if (header_length < 0 || trailer_length < 0) return std::nullopt;
    try {
        std::string offer(header, static_cast<std::size_t>(header_length));
        for (const SdpAttribute& a : *attributes) {
            offer += "a=";
            offer += a.name;
            offer += ':';
            offer += a.value;
            // The space before the line end is part of each attribute line, as in
            // "a=x-nv-video[0].maxFPS:60 \r\n".
            offer += " \r\n";
        }
        offer.append(trailer, static_cast<std::size_t>(trailer_length));
        return offer;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace tessaline::core
