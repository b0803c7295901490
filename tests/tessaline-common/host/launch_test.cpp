/*
 * Checks the query text sent to start or resume a stream and the values read back from a host's
 * XML answers, all without a network. The request tests take one baseline request, alter fields
 * where needed, and compare either the whole URL or fragments that often include their neighbours,
 * which pins the order too. The answer tests feed literal bodies to the launch, resume and cancel
 * parsers and compare the result or the error kind. Of the three, only the launch parser is
 * expected to refuse a bad status_code.
 */
#include "launch.h"

#include <gtest/gtest.h>

#include "transport.h"

using namespace tessaline::host;
using Kind = ResponseError::Kind;

namespace {

LaunchRequest stereo_1080p60() {
    LaunchRequest r;
    r.extra_query = "&corever=1";
    r.app_id = 881448767;
    r.width = 1920;
    r.height = 1080;
    r.fps = 60;
    r.audio_channel_count = 2;
    r.audio_channel_mask = 0x3;
    // Byte i becomes i * 17, so the key runs 0x00, 0x11, 0x22 up to 15 * 17 = 0xff and reads as
    // doubled digits in the expected URL.
    for (std::uint8_t i = 0; i < 16; ++i) r.remote_input_key[i] = static_cast<std::uint8_t>(i * 17);
    r.remote_input_key_id = 305419896;
    r.sops = true;
    r.gamepad_mask = 1;
    return r;
}

std::string launch_query(const LaunchRequest& r) {
    Query q;
    append_launch_query(q, r);
    return q.text();
}

}  // namespace

TEST(LaunchQuery, GoldenFor1080p60Stereo) {
    ClientInfo info{"0123456789ABCDEF", {}};
    auto uuid = parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
    ASSERT_TRUE(uuid);
    info.uuid = *uuid;
    auto url = build_launch_request(true, info, "127.0.0.1:47984", stereo_1080p60());
    ASSERT_TRUE(url) << url.error().text;
    // surroundAudioInfo holds the mask above the count: (0x3 << 16) | 2 = 196608 + 2 = 196610.
    // Comparing the full text also fixes the place of extra_query, between uuid and appid.
    EXPECT_EQ(url->text,
              "https://127.0.0.1:47984/launch?uniqueid=0123456789ABCDEF"
              "&uuid=67e55044-10b1-426f-9247-bb680e5fe0c8&corever=1&appid=881448767"
              "&mode=1920x1080x60&additionalStates=1&sops=1"
              "&rikey=00112233445566778899aabbccddeeff&rikeyid=305419896&localAudioPlayMode=0"
              "&surroundAudioInfo=196610&remoteControllersBitmap=1&gcmap=1&gcpersist=0");
    EXPECT_EQ(url->without_query(), "https://127.0.0.1:47984/launch");
    auto resume = build_resume_request(true, info, "127.0.0.1:47984", stereo_1080p60());
    ASSERT_TRUE(resume);
    // Launch and resume must share the query exactly; cutting each text at its own query_start
    // leaves out the path, which may differ in length.
    EXPECT_EQ(resume->text.substr(resume->query_start), url->text.substr(url->query_start));
}

TEST(LaunchQuery, HdrPairsSitBetweenSopsAndRikey) {
    LaunchRequest r = stereo_1080p60();
    EXPECT_EQ(launch_query(r).find("hdrMode"), std::string::npos);
    r.hdr = true;
    const std::string q = launch_query(r);
    EXPECT_NE(q.find("&sops=1&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                     "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                     "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0&rikey="),
              std::string::npos)
        << q;
}

TEST(LaunchQuery, ValuesOfEachField) {
    LaunchRequest r = stereo_1080p60();
    r.extra_query = "";
    r.audio_channel_count = 6;
    r.audio_channel_mask = 0x3f;
    r.gamepad_mask = 0;
    r.remote_input_key = {};
    r.remote_input_key[15] = 0x0a;
    r.core_version = 2;
    r.local_audio_play_mode = true;
    r.gamepad_persist = true;
    r.sops = false;
    const std::string q = launch_query(r);
    // With no extra query the first pair must start without an ampersand.
    EXPECT_EQ(q.substr(0, 6), "appid=");
    EXPECT_NE(q.find("&surroundAudioInfo=" + std::to_string((0x3f << 16) | 6)), std::string::npos);
    EXPECT_NE(q.find("&remoteControllersBitmap=0&gcmap=0&"), std::string::npos);
    // Only the last byte is set, so lost leading zeros or a one-digit 0x0a would show.
    EXPECT_NE(q.find("&rikey=0000000000000000000000000000000a&"), std::string::npos);
    EXPECT_NE(q.find("&sops=0&"), std::string::npos);
    EXPECT_NE(q.find("&localAudioPlayMode=1&"), std::string::npos);
    EXPECT_TRUE(q.ends_with("&gcpersist=1&corever=2")) << q;
    // The mask prints as a signed decimal: -1 stays -1 and does not turn into 4294967295.
    r.gamepad_mask = -1;
    EXPECT_NE(launch_query(r).find("&remoteControllersBitmap=-1&gcmap=-1&"), std::string::npos);
}

TEST(LaunchQuery, ModeAndDescriptionHideTheKey) {
    LaunchModeBuffer buffer;
    LaunchRequest r = stereo_1080p60();
    EXPECT_EQ(format_launch_mode(r, buffer), "1920x1080x60");
    // The largest 32-bit values give the longest mode, three times ten digits plus two separators,
    // 32 characters, which must fit LaunchModeBuffer.
    r.width = r.height = r.fps = 4294967295u;
    EXPECT_EQ(format_launch_mode(r, buffer), "4294967295x4294967295x4294967295");
    const std::string text = describe(stereo_1080p60());
    EXPECT_NE(text.find("remote_input_key: <redacted>"), std::string::npos);
    EXPECT_EQ(text.find("00112233"), std::string::npos);
}

TEST(LaunchAnswer, ReadsSessionAndUrl) {
    auto ok = parse_launch_response(
        "<root "
        "status_code=\"200\"><sessionUrl0>rtsp://h:48010</sessionUrl0><gamesession>+7</"
        "gamesession></root>");
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->game_session, 7u);
    EXPECT_EQ(ok->rtsp_session_url, "rtsp://h:48010");
    // An absent sessionUrl0 is allowed and gives nullopt, while the empty element in the table
    // below is an error.
    auto no_url =
        parse_launch_response("<root status_code=\"200\"><gamesession>0</gamesession></root>");
    ASSERT_TRUE(no_url);
    EXPECT_EQ(no_url->rtsp_session_url, std::nullopt);

    struct Case {
        const char* body;
        Kind kind;
    };
    // -0 is refused although +7 is read above, and 4294967296 is 2^32, one past the 32-bit
    // maximum.
    const Case bad[] = {
        {"<root status_code=\"503\" status_message=\"busy\"><gamesession>1</gamesession></root>",
         Kind::InvalidXmlStatusCode},
        {"<root status_code=\"200\"><sessionUrl0/><gamesession>1</gamesession></root>",
         Kind::XmlTextNotFound},
        {"<root status_code=\"200\"></root>", Kind::DetailNotFound},
        {"<root status_code=\"200\"><gamesession></gamesession></root>", Kind::XmlTextNotFound},
        {"<root status_code=\"200\"><gamesession>-0</gamesession></root>", Kind::ParseIntError},
        {"<root status_code=\"200\"><gamesession>4294967296</gamesession></root>",
         Kind::ParseIntError},
    };
    for (const auto& c : bad) {
        auto r = parse_launch_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    }
    EXPECT_EQ(parse_launch_response(bad[0].body).error().status_message(), "busy");
}

TEST(ResumeAnswer, StatusIsNotRead) {
    auto resumed = parse_resume_response("<root status_code=\"503\"><resume>1</resume></root>");
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->resume, 1u);
    // A resume value of 0 is still a successful parse; the caller has to look at the number.
    auto refused = parse_resume_response("<root><resume>0</resume></root>");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->resume, 0u);
    auto missing = parse_resume_response("<root status_code=\"200\"/>");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::DetailNotFound);
    EXPECT_EQ(missing.error().name(), "resume");
    EXPECT_EQ(parse_resume_response("<other/>").error().kind(), Kind::XmlRootNotFound);
}

TEST(CancelAnswer, OnlyZeroMeansNotCancelled) {
    struct Case {
        const char* text;
        bool cancelled;
    };
    // Surrounding white space is dropped before the comparison with 0, including the no-break
    // space C2 A0, but 00 counts as cancelled. The last literal is split because \xA0 would
    // otherwise take the following 0 as a further hex digit.
    const Case cases[] = {{"1", true},
                          {" 1 ", true},
                          {"yes", true},
                          {"00", true},
                          {"0", false},
                          {" 0 ", false},
                          {"\n0\r\n", false},
                          {"\xC2\xA0"
                           "0",
                           false}};
    for (const auto& c : cases) {
        auto r = parse_cancel_response(std::string("<root status_code=\"500\"><cancel>") + c.text +
                                       "</cancel></root>");
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->cancelled, c.cancelled) << c.text;
    }
    EXPECT_EQ(parse_cancel_response("<root><cancel/></root>").error().kind(),
              Kind::XmlTextNotFound);
    EXPECT_EQ(parse_cancel_response("<root/>").error().kind(), Kind::DetailNotFound);
}
