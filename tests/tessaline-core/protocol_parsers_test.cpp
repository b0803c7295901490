// The parsers of host input and the offer builder, on their own: RTSP messages, DESCRIBE bodies,
// framed RTSP replies, control packets, and the version-gated SDP rows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "control/control_messages.h"
#include "core/connection.h"
#include "rtsp/describe.h"
#include "rtsp/reply_fields.h"
#include "rtsp/rtsp_handshake.h"
#include "rtsp/rtsp_message.h"
#include "rtsp/sdp_offer.h"

using namespace tessaline::core;

// Runs the parser over whole replies. The blank line may be missing after complete headers, as in
// the 404 case, but a status line without any header, another protocol version and a header
// without its line end are all refused with -2. When a header repeats, the last one wins.
TEST(RtspMessages, ParseTheReplyGrammar) {
    struct Case {
        std::string text;
        int result;
        int status;
        const char* status_text;
        // -1 when the reply has no CSeq at all, 0 when its value cannot be read as a number.
        int cseq;
        const char* transport;
        // Null stands for a reply with nothing after the blank line. The body case gives its
        // length by hand, 17 + 9 + 2 + 5 = 33 bytes, because the literal alone would end at the
        // embedded zero byte.
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", 0, 200, "OK", 3, nullptr, std::nullopt},
        {"RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n", 0, 404, "Not Found", 1, nullptr, std::nullopt},
        {"RTSP/1.0 200 OK\r\nCSeq:7\r\n\r\n", 0, 200, "OK", 0, nullptr,
         std::nullopt},  // "7" loses its first character
        {"RTSP/1.0 200 OK\r\nTransport: a\r\nTransport: b\r\n\r\n", 0, 200, "OK", -1, "b",
         std::nullopt},
        {std::string("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nab\0cd", 33), 0, 200, "OK", 2, nullptr,
         std::string("ab\0cd", 5)},
        {"RTSP/1.0 200 OK\r\n", -2, 0, "", 0, nullptr, std::nullopt},
        {"RTSP/1.1 200 OK\r\nCSeq: 1\r\n\r\n", -2, 0, "", 0, nullptr, std::nullopt},
        {"", -2, 0, "", 0, nullptr, std::nullopt},
        {"RTSP/1.0 200 OK\r\nCSeq: 1", -2, 0, "", 0, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        RtspMessage m;
        ASSERT_EQ(rtsp_parse_message(m, c.text.data(), c.text.size()), c.result) << c.text;
        // After a refusal only the result counts; the other columns of such a row are
        // placeholders.
        if (c.result != 0) continue;
        EXPECT_EQ(m.kind, RtspMessage::Kind::Response);
        EXPECT_EQ(m.status_code, c.status);
        EXPECT_EQ(m.status_text, c.status_text);
        EXPECT_EQ(m.sequence_number, c.cseq) << c.text;
        // A null entry skips the check; it does not assert that the header is absent.
        if (c.transport) {
            EXPECT_EQ(rtsp_find_option(m, "Transport"), c.transport);
        }
        EXPECT_EQ(m.payload, c.payload) << c.text;
    }
}

// Writes a request and parses it back, so writer and parser must agree on the grammar. The exact
// text is compared too, since the order of the headers would not show in the parsed fields.
TEST(RtspMessages, SerializedRequestReadsBackInOrder) {
    RtspMessage request = rtsp_init_request("ANNOUNCE", "streamid=video");
    rtsp_add_option(request, "CSeq", "6");
    // The caller supplies this header; 3 is the length of "v=0".
    rtsp_add_option(request, "Content-length", "3");
    rtsp_add_option(request, "CSeq", "7");  // replaces, keeps its place
    request.payload = "v=0";
    const auto text = rtsp_serialize_message(request);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ANNOUNCE streamid=video RTSP/1.0\r\nCSeq: 7\r\nContent-length: 3\r\n\r\nv=0");
    RtspMessage back;
    ASSERT_EQ(rtsp_parse_message(back, text->data(), text->size()), 0);
    EXPECT_EQ(back.method, "ANNOUNCE");
    EXPECT_EQ(back.target, "streamid=video");
    EXPECT_EQ(back.sequence_number, 7);
    EXPECT_EQ(back.payload, "v=0");
}

TEST(RtspMessages, FramedRepliesAreRefusedUnlessWhole) {
    const std::uint8_t key[16] = {};
    struct Case {
        std::string framed;
        bool ok;
    };
    // The first four header bytes hold a big-endian word: the top bit marks an encrypted reply and
    // the rest is the body length, so 0x80000010 announces 16 encrypted bytes after the 24-byte
    // header.
    std::string header(24, '\0');
    header[0] = '\x00';
    header[3] = '\x10';  // 16 bytes, bit 31 clear
    std::string flagged = header;
    flagged[0] = '\x80';
    // Each row from the second on breaks one rule. A whole frame here is 40 bytes, and both 39 and
    // 41 are refused, so the body must match the announced length exactly. The last row has the
    // right shape and fails only on its tag.
    const Case cases[] = {
        {std::string(24, '\0'), false},
        {header + std::string(16, 'x'), false},   // unencrypted
        {flagged + std::string(15, 'x'), false},  // partial
        {flagged + std::string(17, 'x'), false},  // excess
        {flagged + std::string(16, 'x'), false},  // tag mismatch
    };
    for (const Case& c : cases) {
        std::string plain;
        EXPECT_EQ(rtsp_open_encrypted_reply(c.framed, key, plain), c.ok) << c.framed.size();
    }
}

TEST(RtspMessages, ReplyFieldsTheHandshakeTakes) {
    // The options bring their own line ends, so the "\r\n" added here is the blank line that
    // closes the headers.
    auto reply_with = [](const char* options) {
        const std::string text = std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n") + options + "\r\n";
        RtspMessage m;
        EXPECT_EQ(rtsp_parse_message(m, text.data(), text.size()), kRtspParsed) << options;
        return m;
    };
    // A port must be a number that fits 16 bits, and only server_port counts, not client_port. The
    // session ends at the first semicolon and an empty one counts as none. Connect data may be
    // hexadecimal with 0x or decimal, and is 0 when absent.
    const struct {
        const char* options;
        std::optional<std::uint16_t> port;
        std::optional<std::string_view> session;
        std::uint32_t connect_data;
        bool ping;
    } cases[] = {
        {"Transport: server_port=47998\r\nSession: ABC;timeout = 90\r\n", 47998, "ABC", 0, false},
        {"Transport: client_port=1;server_port=65536\r\nSession: ;x\r\n", std::nullopt,
         std::nullopt, 0, false},
        {"Transport: server_port=x\r\nX-SS-Connect-Data: 0x1f\r\n", std::nullopt, std::nullopt,
         0x1f, false},
        {"X-SS-Ping-Payload: 0123456789ABCDEF\r\nX-SS-Connect-Data: 123\r\n", std::nullopt,
         std::nullopt, 123, true},
        {"X-SS-Ping-Payload: 0123456789ABCDE\r\n", std::nullopt, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        const RtspMessage m = reply_with(c.options);
        EXPECT_EQ(rtsp_server_port(m), c.port) << c.options;
        EXPECT_EQ(rtsp_session_id(m), c.session) << c.options;
        EXPECT_EQ(rtsp_connect_data(m), c.connect_data) << c.options;
        // Zeroed first, so a leading '0' character shows that the payload was copied. With 15
        // characters instead of 16 it stays untouched.
        std::uint8_t payload[16] = {};
        rtsp_read_ping_payload(m, payload);
        EXPECT_EQ(payload[0] == '0', c.ping) << c.options;
    }
    // The scheme is required, and the host ends at its port or path. An IPv6 host keeps its
    // brackets. 67 characters is the longest host accepted here, and a URL of 261 characters is
    // refused although its host is a single letter.
    const struct {
        std::string url;
        std::optional<std::string> host;
    } urls[] = {
        {"rtsp://192.168.1.20:48010", "192.168.1.20"},
        {"rtspenc://[fe80::1]:48010", "[fe80::1]"},
        {"rtsp://host.example/path", "host.example"},
        {"host:48010", std::nullopt},
        {"rtsp://" + std::string(68, 'h') + ":1", std::nullopt},
        {"rtsp://" + std::string(67, 'h') + ":1", std::string(67, 'h')},
        {"rtsp://h:1/" + std::string(250, 'p'), std::nullopt},
    };
    for (const auto& u : urls) EXPECT_EQ(rtsp_session_url_host(u.url), u.host) << u.url;
}

TEST(DescribeBody, SurroundLayoutsAndFlags) {
    DescribeInputs in;
    in.supported_formats = kVideoFormatH264 | kVideoFormatH265;
    in.server_codec_mode_support = 0x101;
    DescribeResult out;
    in.channel_count = 6;
    ASSERT_EQ(parse_describe_body(
                  "a=fmtp:97 surround-params=642014523\r\nsprop-parameter-sets=AAAAAU\r\n"
                  "a=x-ss-general.encryptionSupported:0x5\r\na=x-ss-general.featureFlags:010",
                  in, out),
              0);
    // Both formats are supported by the client, and the sprop-parameter-sets line in the body
    // makes the result H.265.
    EXPECT_EQ(out.video_format, kVideoFormatH265);
    EXPECT_EQ(out.opus.streams, 4);
    EXPECT_EQ(out.opus.coupled_streams, 2);
    // The digits 642014523 read as 6 channels, 4 streams, 2 coupled streams and the mapping 0 1 4
    // 5 2 3. The last entry then moves to index 3 and pushes 5 and 2 back by one, which gives 0 1
    // 4 3 5 2.
    const std::uint8_t rotated[6] = {0, 1, 4, 3, 5, 2};
    EXPECT_TRUE(std::equal(rotated, rotated + 6, out.opus.mapping));
    EXPECT_EQ(out.encryption_supported, 5u);
    EXPECT_EQ(out.feature_flags, 8u);  // a leading 0 reads as octal
    EXPECT_FALSE(out.rfi_offered);
    EXPECT_FALSE(out.high_quality_offered);

    struct Case {
        int channels;
        const char* body;
        int result;
    };
    // The results tell where reading stopped: -1 at the stream count, -2 at the coupled count, -3
    // inside the mapping, where 6420145 supplies only four of six entries. Without any parameters
    // six channels have a default layout and stereo needs none, while eight channels fail with -4.
    const Case cases[] = {
        {8, "nothing", -4},
        {6, "nothing", 0},  // the default 5.1 layout
        {6, "a=fmtp:97 surround-params=6x2014523", -1},
        {6, "a=fmtp:97 surround-params=64x014523", -2},
        {6, "a=fmtp:97 surround-params=6420145", -3},  // the mapping runs off the end
        {2, "", 0},
    };
    for (const Case& c : cases) {
        in.channel_count = c.channels;
        EXPECT_EQ(parse_describe_body(c.body, in, out), c.result) << c.body;
    }
}

// The first half feeds packets that must be refused because of their shape or seal; the second
// interprets messages that are already open, and so needs no cipher.
TEST(ControlPackets, RefusedShapesAndTerminationCodes) {
    CipherContext* context = cipher_create();
    const std::uint8_t key[16] = {};
    const std::uint8_t runt[1] = {0};
    EXPECT_FALSE(read_control_packet(runt, 1, false, context, key, true));
    // A bare message, type 0x010B in little-endian order, is refused once the connection is
    // encrypted, so plain text cannot stand in for a sealed packet.
    const std::uint8_t plain_on_encrypted[4] = {0x0B, 0x01, 0, 0};
    EXPECT_FALSE(read_control_packet(plain_on_encrypted, 4, true, context, key, true));
    std::uint8_t short_length[30] = {1, 0, 23, 0};  // length 23: too short to hold a tag
    EXPECT_FALSE(read_control_packet(short_length, sizeof short_length, true, context, key, true));
    // Announces 200 bytes in a buffer of 30, so the length has to be checked against what arrived
    // before anything is read.
    std::uint8_t beyond[30] = {1, 0, 200, 0};
    EXPECT_FALSE(read_control_packet(beyond, sizeof beyond, true, context, key, true));

    // A sealed message opens on the host's side only with the host's marker: client IVs differ.
    std::vector<std::uint8_t> sealed;
    const std::uint8_t payload[4] = {1, 2, 3, 4};
    ASSERT_TRUE(
        seal_control_message(context, key, true, 5, 0x0109, payload, sizeof payload, sealed));
    // Sealing adds 28 bytes around the payload, so these four become 32.
    EXPECT_EQ(sealed.size(), sizeof payload + 28);
    EXPECT_FALSE(read_control_packet(sealed.data(), sealed.size(), true, context, key, true));
    cipher_destroy(context);

    HostVersion sunshine;
    parse_app_version("7.1.431.-1", sunshine);
    const ControlTable& table = control_table_for(sunshine);
    // The first payload byte switches HDR on. The second is not taken as metadata, because the
    // block is incomplete.
    const HostMessage short_hdr = interpret_host_message(table, true, {0x010E, {1, 7}});
    EXPECT_TRUE(short_hdr.request.hdr_enabled);
    EXPECT_EQ(short_hdr.hdr_metadata[0], 0);  // too short: reads as zero
    // The four bytes form one big-endian reason, 0x80030023, flagged as long; the short form is
    // tested below with 0x0100.
    const HostMessage term =
        interpret_host_message(table, true, {0x0109, {0x80, 0x03, 0x00, 0x23}});
    ASSERT_EQ(term.kind, HostMessage::Kind::Termination);
    // The same reason gives -102 or 0 depending on the last argument alone.
    EXPECT_EQ(termination_code(term.reason, term.long_reason, false), -102);
    EXPECT_EQ(termination_code(term.reason, term.long_reason, true), 0);
    EXPECT_EQ(termination_code(0x0100, false, false), -102);
    EXPECT_EQ(termination_code(0x800E9302u, true, false), -103);
    EXPECT_EQ(termination_code(0x800E9403u, true, false), -104);
    // A reason without a mapping is passed on as it is. A long one with its top bit set therefore
    // comes out as a negative int.
    EXPECT_EQ(termination_code(0x0123, false, false), 0x0123);
    EXPECT_EQ(termination_code(0x80000001u, true, false), static_cast<int>(0x80000001u));
    HostVersion gen5;
    parse_app_version("5.0.0.0", gen5);
    // Generation 5 has no host messages: 0xFFFF entries never match.
    EXPECT_EQ(interpret_host_message(control_table_for(gen5), false, {0xFFFF, {}}).kind,
              HostMessage::Kind::Ignored);
}

namespace {

// The offer builder takes its input from the shared connection state, so this sets the fields the
// rows depend on and starts version and configuration afresh. A further state field that affects a
// row should be set here too, or its value from an earlier test would carry over.
std::optional<std::string> offer_for(const char* version, int width, int height, int bitrate,
                                     std::uint32_t format, int remote = 0) {
    ConnectionState& st = connection_state();
    st.host_version = HostVersion{};
    parse_app_version(version, st.host_version);
    st.config = StreamConfiguration{};
    st.config.width = width;
    st.config.height = height;
    st.config.fps = 60;
    st.config.bitrate_kbps = bitrate;
    st.config.packet_size = 1392;
    st.config.streaming_remotely = remote;
    st.config.audio_configuration = make_audio_configuration(2, 3);
    st.negotiated_video_format = format;
    st.encryption_enabled = 0;
    st.host_address = sockaddr_storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(st.host_address);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
    st.rtsp_port = 48010;
    st.video_port = 47998;
    return build_sdp_offer(14);
}

// Looks for the complete row with its trailing space and line end, so a value cannot match as the
// beginning of a longer one: 15500 is not found in 155000. Without an offer the answer is false.
bool has(const std::optional<std::string>& offer, const std::string& line) {
    return offer && offer->find("a=" + line + " \r\n") != std::string::npos;
}

}  // namespace

// Each offer sits on one side of a condition in the builder: host version, picture size, bitrate,
// codec or remote streaming.
TEST(SdpOffer, VersionGatedRows) {
    auto o = offer_for("7.1.446.0", 640, 480, 20000, kVideoFormatH264);
    EXPECT_TRUE(has(o, "x-nv-vqos[0].drc.enable:1") && has(o, "x-nv-vqos[0].drc.tableType:2"));
    o = offer_for("7.1.431.0", 1920, 1080, 20000, kVideoFormatH264, 1);
    EXPECT_TRUE(has(o, "x-nv-video[0].initialBitrateKbps:15500"));
    EXPECT_TRUE(has(o, "x-nv-vqos[0].qosTrafficType:0") && has(o, "x-nv-aqos.qosTrafficType:0"));
    // A request for 200000 kbps is offered as 100000.
    o = offer_for("7.1.431.0", 1920, 1080, 200000, kVideoFormatH264);
    EXPECT_TRUE(has(o, "x-nv-vqos[0].bw.maximumBitrateKbps:100000"));
    // The row is there for H.265 up to 7.1.407 and gone from 7.1.408, so the two offers pin the
    // exact boundary.
    EXPECT_TRUE(has(offer_for("7.1.407.0", 1920, 1080, 20000, kVideoFormatH265),
                    "x-nv-video[0].encoderFeatureSetting:0"));
    EXPECT_FALSE(has(offer_for("7.1.408.0", 1920, 1080, 20000, kVideoFormatH265),
                     "x-nv-video[0].encoderFeatureSetting:0"));
    o = offer_for("3.20.4.14", 1280, 720, 10000, kVideoFormatH264);
    // The checks below dereference the offer, so the test must stop here if there is none.
    ASSERT_TRUE(o);
    EXPECT_TRUE(has(o, "x-nv-general.serverAddress:10.0.0.5") &&
                has(o, "x-nv-vqos[0].bw.flags:14083"));
    EXPECT_TRUE(has(o, "x-nv-video[3].rateControlMode:BQAA"));
    EXPECT_EQ(o->find("surround"), std::string::npos);
    EXPECT_EQ(o->find("bitStreamFormat"), std::string::npos);
    // For this old host the offer names port 47996, although the state holds 47998.
    EXPECT_NE(o->find("m=video 47996  \r\n"), std::string::npos);
}
