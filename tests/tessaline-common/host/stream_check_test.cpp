/*
 * Checks the rules that decide whether a host and client can run a requested stream, and the texts
 * of the errors shown to callers. check_stream_config takes the settings by reference and either
 * refuses them or accepts them, possibly after changing fps and sops for GameStream hosts. One
 * table covers the refusals, a second the adjustments. The last test builds errors directly and
 * compares their message and debug forms.
 */
#include "tessaline/host/stream_check.h"

#include <gtest/gtest.h>

#include "server_info_parse.h"
#include "tessaline/host/errors.h"

using namespace tessaline::host;

namespace {

// The numbers stay fixed so that only the host type varies. The type is set directly and not
// derived from the last part, which is why 0 can also stand beside Sunshine.
ServerVersion host(ServerType type) {
    return ServerVersion{7, 1, 431, 0, type};
}

}  // namespace

TEST(StreamCheck, RefusalsInRuleOrder) {
    constexpr auto GS = ServerType::NvidiaGameStream;
    constexpr auto SUN = ServerType::Sunshine;
    using E = StreamConfigError;
    struct Case {
        const char* what;
        StreamSettings settings;
        ServerType type;
        std::uint32_t codecs;
        const char* gfe;
        // Empty means the settings must be accepted.
        std::optional<E> refusal;
    };
    // Some rows break several rules to fix their order: HDR at 5k on a GameStream host with
    // version 2.1 reports the HDR refusal first. The width limit is 4096, so 4097 is large and
    // 4096 is not. Only GameStream hosts need Main10 (0x200) for large widths, but a client
    // without HEVC is refused on Sunshine too. Above a height of 2160 the version must not begin
    // with "2."; "2" alone and "12.0" pass, so the dot and the position both matter.
    const Case cases[] = {
        {"hdr with av1 main10 only",
         {1920, 1080, 60, 0x1, true, true},
         SUN,
         0x20000,
         "3.2",
         std::nullopt},
        {"hdr without main10",
         {1920, 1080, 60, 0x1, true, true},
         SUN,
         0x1,
         "3.2",
         E::NotSupportedHdr},
        {"hdr without main10 at 5k",
         {5120, 2880, 60, 0x1, true, true},
         GS,
         0x1,
         "2.1",
         E::NotSupportedHdr},
        {"5k gamestream no main10",
         {5120, 2880, 60, 0x101, false, false},
         GS,
         0x100,
         "3.2",
         E::NotSupported4k},
        {"5k gamestream main10",
         {5120, 2880, 60, 0x101, false, false},
         GS,
         0x200,
         "3.2",
         std::nullopt},
        {"5k sunshine no main10",
         {5120, 2880, 60, 0x101, false, false},
         SUN,
         0x100,
         "3.2",
         std::nullopt},
        {"5k client without hevc",
         {5120, 2880, 60, 0x1, false, false},
         GS,
         0x200,
         "3.2",
         E::NotSupported4kCodecMissing},
        {"4097 wide client without hevc",
         {4097, 1000, 60, 0x1, false, false},
         SUN,
         0,
         "3.2",
         E::NotSupported4kCodecMissing},
        {"4096x2160 is not large", {4096, 2160, 60, 0x1, false, false}, GS, 0, "2.1", std::nullopt},
        {"3840x2160 with gfe 2.",
         {3840, 2160, 60, 0x1, false, false},
         GS,
         0x200,
         "2.11",
         std::nullopt},
        {"above 2160 with gfe 2.",
         {3840, 2400, 60, 0x100, false, false},
         SUN,
         0x200,
         "2.11",
         E::NotSupported4kUpdateGfe},
        {"above 2160 with gfe 3.",
         {3840, 2400, 60, 0x100, false, false},
         GS,
         0x200,
         "3.23.0.74",
         std::nullopt},
        {"above 2160 with gfe 2 alone",
         {3840, 2400, 60, 0x100, false, false},
         GS,
         0x200,
         "2",
         std::nullopt},
        {"above 2160 with gfe 12.",
         {3840, 2400, 60, 0x100, false, false},
         GS,
         0x200,
         "12.0",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The check writes into the settings it is given, so it works on a copy and the row keeps
        // the original values for comparison.
        StreamSettings s = c.settings;
        auto result = check_stream_config(s, host(c.type), c.gfe, c.codecs);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.refusal) << c.what;
            // A refusal must come before any adjustment: the caller gets fps and sops back as they
            // were passed.
            EXPECT_EQ(s.fps, c.settings.fps) << c.what;
            EXPECT_EQ(s.sops, c.settings.sops) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what << ": " << debug(result.error());
        }
    }
}

TEST(StreamCheck, GameStreamHostsGetFpsAndSopsAdjusted) {
    struct Case {
        ServerType type;
        std::uint32_t width, height, fps;
        std::uint32_t fps_after;
        bool sops_after;
    };
    // On a GameStream host, a rate above 60 becomes 0: 61 is changed and 60 is kept. Sops is
    // switched off at 1366x768 but stays on at 1280x720, 1920x1080 and 3840x2160. The other three
    // host types keep both values, even with 120 fps at 1366x768.
    const Case cases[] = {
        {ServerType::NvidiaGameStream, 1920, 1080, 120, 0, true},
        {ServerType::NvidiaGameStream, 1366, 768, 60, 60, false},
        {ServerType::NvidiaGameStream, 1280, 720, 61, 0, true},
        {ServerType::NvidiaGameStream, 3840, 2160, 60, 60, true},
        {ServerType::Sunshine, 1366, 768, 120, 120, true},
        {ServerType::Apollo, 1366, 768, 120, 120, true},
        {ServerType::FoundationSunshine, 1366, 768, 120, 120, true},
    };
    for (const auto& c : cases) {
        // HDR is off, the sizes are within the limits and the version starts with "3.", so no
        // refusal gets in the way of the adjustments.
        StreamSettings s{c.width, c.height, c.fps, 0x101, true, false};
        ASSERT_TRUE(check_stream_config(s, host(c.type), "3.23.0.74", 0x301));
        EXPECT_EQ(s.fps, c.fps_after) << server_type_name(c.type) << " " << c.width;
        EXPECT_EQ(s.sops, c.sops_after) << server_type_name(c.type) << " " << c.width;
    }
}

TEST(HostClientErrors, DisplayTexts) {
    using K = HostClientError::Kind;
    EXPECT_EQ(HostClientError::of(K::Unauthenticated).message(), "unauthenticated");
    EXPECT_EQ(HostClientError::of(K::NotPaired).message(), "this action requires pairing");
    EXPECT_EQ(HostClientError::of(K::Offline).message(), "the host is likely offline");
    EXPECT_EQ(HostClientError::of(K::ResumeRefused).message(),
              "the host refused to resume the session");
    const auto poisoned = HostClientError::of(K::Poisoned);
    EXPECT_EQ(poisoned.message(), "failed to make a request because the client is poisoned");
    EXPECT_EQ(poisoned.debug(), "Poisoned(PoisonError)");
    // The message is a sentence for the user, while debug names the kinds, the inner one in
    // parentheses. Pairing errors below likewise put their payload's message after a prefix.
    const auto config =
        HostClientError::stream_config(StreamConfigError::NotSupported4kCodecMissing);
    EXPECT_EQ(config.message(),
              "4k not supported: Your device must support HEVC or AV1 to stream at 4k");
    EXPECT_EQ(config.debug(), "StreamConfig(NotSupported4kCodecMissing)");
    EXPECT_EQ(
        HostClientError::pairing(PairingError::of(PairingError::Kind::FailedWrongPin)).message(),
        "pairing: failed to pair because the pin was incorrect");
    EXPECT_EQ(
        HostClientError::pairing(PairingError::of(PairingError::Kind::FailedAlreadyInProgress))
            .message(),
        "pairing: another device is currently pairing with the server");
    EXPECT_EQ(HostClientError::tessaline(EngineError{"not paired", "NotPaired"}).debug(),
              "Tessaline(NotPaired)");

    // Backend shows its payload in diagnostic form.
    const auto parse = HostClientError::backend(
        HttpClientError::parse(ResponseError::detail_not_found("hostname")));
    EXPECT_EQ(parse.message(), "request: Parse(DetailNotFound(\"hostname\"))");
    // Has to stop the test on null, because the next line dereferences the pointer.
    ASSERT_NE(parse.request_error(), nullptr);
    EXPECT_EQ(parse.request_error()->kind(), HttpClientError::Kind::Parse);
    // A backend error can also wrap another HostClientError. Its debug text appears after the
    // prefix, not the longer sentence that its own message would give.
    const auto nested = HostClientError::backend(HostClientError::of(K::Poisoned));
    EXPECT_EQ(nested.message(), "request: Poisoned(PoisonError)");
    // A kind that needs a payload, HostClientError::of(K::Backend), does not compile.
}
