// Whole sessions against the fake host, one per host generation: the RTSP exchange and the
// announced offer, the control stream's start and feedback, decoded input, host messages.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <latch>
#include <sstream>

#include "control/control_state.h"
#include "core/connection.h"
#include "engine_doubles.h"
#include "fake_host.h"
#include "fake_host_server.h"

using namespace tessaline;
using pelsar::fakehost::Bytes;
using pelsar::fakehost::FakeHost;
using pelsar::fakehost::FakeHostConfig;
using Kind = StreamConnectionError::Kind;

namespace {

// One host generation under test. `version` is what the fake host announces and what the test name
// is built from, while `server_version` is what the client is told, so the two must describe the
// same host. `enet_rtsp` configures nothing; it only tells the first test whether to expect a Host
// header.
struct HostCase {
    const char* version;
    ServerVersion server_version;
    bool encrypted_rtsp;
    bool enet_rtsp;
    const char* golden;
};

// The order matters: the HostMessages suite picks entries 0 and 1 by index. Version strings must
// stay distinct too, because they become the test name suffixes.
const HostCase kHosts[] = {
    {"7.1.431.-1", {7, 1, 431, -1, ServerType::Sunshine}, true, false, "sdp-7.1.431.-1.txt"},
    {"7.1.415.0", {7, 1, 415, 0, ServerType::NvidiaGameStream}, false, false, "sdp-7.1.415.0.txt"},
    {"7.1.403.0", {7, 1, 403, 0, ServerType::NvidiaGameStream}, false, true, "sdp-7.1.403.0.txt"},
    {"5.0.0.0", {5, 0, 0, 0, ServerType::NvidiaGameStream}, false, true, "sdp-5.0.0.0.txt"},
    {"4.0.0.0", {4, 0, 0, 0, ServerType::NvidiaGameStream}, false, false, "sdp-4.0.0.0.txt"},
};

int major_of(const HostCase& c) {
    return c.server_version.major;
}
// The sign of the fourth version number decides this, not the ServerType stored beside it, so a
// new Sunshine row needs a negative fourth number.
bool sunshine(const HostCase& c) {
    return c.server_version.fourth < 0;
}
// Compares major, then minor, then patch, and ignores the fourth number. For 7.1.415 against
// 7.1.431 the first two are equal, so 415 >= 431 decides and gives false; 5.0.0 against 7.1.0 is
// already settled by the major.
bool at_least(const HostCase& c, int a, int b, int p) {
    const ServerVersion& v = c.server_version;
    if (v.major != a) return v.major > a;
    if (v.minor != b) return v.minor > b;
    return v.patch >= p;
}

// Hosts below major 5 listen on fixed ports, so each test process gives them an address of its own.
std::string address_for(const HostCase& c) {
    if (major_of(c) >= 5) return "127.0.0.1";
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(1 + (pid >> 16) % 250) + "." +
           std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + (pid & 0xFF) % 250);
}

// Input packets as the host reads them: BE size, LE magic, then the fields.
struct Packet {
    // The first four bytes hold the place of the size, which is known only once the fields are in;
    // done() fills them.
    Bytes b{0, 0, 0, 0};
    Packet& le16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Packet& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    Packet& be16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    // Keeps the low byte of the value. The wider writers all end here, and each returns the packet
    // so that calls can be chained.
    Packet& u8(unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // Writes the size into a copy, so the builder itself stays unchanged. The size leaves out its
    // own four bytes: a keyboard packet has a 4-byte magic and 6 bytes of fields, so it says 10
    // and is 14 bytes long.
    Bytes done() const {
        Bytes out = b;
        const std::uint32_t size = static_cast<std::uint32_t>(out.size() - 4);
        out[0] = size >> 24;
        out[1] = (size >> 16) & 0xFF;
        out[2] = (size >> 8) & 0xFF;
        out[3] = size & 0xFF;
        return out;
    }
};

// Reads bytes 4 to 7, just after the size, so the packet must have at least 8 bytes. The top byte
// is widened to unsigned first, since shifting a promoted int by 24 could run into the sign bit.
std::uint32_t magic_of(const Bytes& p) {
    return p[4] | (p[5] << 8) | (p[6] << 16) | (std::uint32_t{p[7]} << 24);
}
// The cast brings the sign back: bytes FF FE combine to 65534 and come out as -2. The caller must
// make sure that `at + 1` is inside the packet.
std::int16_t be16_at(const Bytes& p, std::size_t at) {
    return static_cast<std::int16_t>((p[at] << 8) | p[at + 1]);
}

// Splits at CRLF. A closing CRLF adds no empty row, blank rows in between are kept, and a tail
// without CRLF still counts: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Loads the expected offer and fills in the values that change from run to run. The golden files
// need plain LF line ends, because getline would leave a CR on each row and lines_of strips it
// from the offer. A file that can't be opened gives an empty list, which the caller checks for.
std::vector<std::string> golden_lines(const char* name, const std::string& address,
                                      std::uint16_t rtsp_port, std::uint16_t video_port) {
    std::ifstream in(std::string(PELSAR_SOURCE_DIR) + "/tests/tessaline-common/golden/" + name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{address}", address},
                                         {"{rtsp_port}", std::to_string(rtsp_port)},
                                         {"{video_port}", std::to_string(video_port)}}) {
            // Each search starts again from the front of the line, so several placeholders in one
            // row are all replaced. This ends only because no value contains its own placeholder.
            for (std::size_t at; (at = line.find(key)) != std::string::npos;)
                line.replace(at, key.size(), value);
        }
        lines.push_back(line);
    }
    return lines;
}

// Runs a fake host and a client connection in one process. Callbacks, decoder and renderer share
// one journal, which the tests read to see what the client reported. SetUp starts the host but not
// the session, so that a test can install callback hooks before it calls start().
struct Session : ::testing::TestWithParam<HostCase> {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>(journal);
    std::unique_ptr<FakeHost> host;
    ServerInformation server;
    StreamConfiguration config;
    std::optional<StreamConnection> connection;

    void SetUp() override {
        const HostCase& c = GetParam();
        FakeHostConfig hc;
        hc.app_version = c.version;
        hc.bind_address = address_for(c);
        hc.encrypted_rtsp = c.encrypted_rtsp;
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0xA0 + i);
        hc.input_key_id = 0x01020304;
        hc.encryption_supported = 0x07;
        hc.encryption_requested = 0x02;
        auto started = FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        // The host must be running by now, since the client's view of the server is taken from the
        // live instance.
        server = fixtures::server_information_of(*host, c.server_version);
        config.width = 1920;
        config.height = 1080;
        config.fps = 60;
        config.bitrate_kbps = 20000;
        config.packet_size = 1392;
        config.streaming_remotely = 0;
        config.audio_channel_count = 2;
        config.audio_channel_mask = 0x3;
        config.supported_video_formats = 0x1;
        config.refresh_rate_x100 = 6000;
    }
    void TearDown() override {
        // The connection goes first, while the host is still alive to talk to. Only then is the
        // termination thread retired, so that a report thread left by one test doesn't reach into
        // the next.
        connection.reset();
        core::retire_termination_thread();
    }

    // FAIL returns from this function only, not from the test that called it. Each test therefore
    // checks `connection` right after start() before using it.
    void start() {
        auto result =
            start_stream_connection(get_stream_instance(), server, config, callbacks, callbacks,
                                    std::make_unique<RecordingDecoder>(journal),
                                    std::make_unique<RecordingRenderer>(journal));
        if (!result) {
            // Threads of the failed session may still be writing to the log, so it is read under
            // the journal's lock.
            std::lock_guard lock(journal->mutex);
            std::string log;
            for (const auto& l : journal->log) log += l;
            FAIL() << "start failed: " << result.error().debug() << "\n"
                   << log << "\nfaults: " << host->faults().size();
        }
        connection.emplace(std::move(*result));
    }
    std::vector<Bytes> input_without_motion() {
        std::vector<Bytes> out;
        for (const auto& r : host->input_packets()) {
            // Relative moves are the 12-byte packets: size, magic and two 16-bit deltas. The other
            // packets these tests expect are 9, 10, 14 or 34 bytes long, so length alone separates
            // them. Without the filter, the moves the client sends at startup would upset the
            // exact comparisons.
            if (r.packet.size() != 12) out.push_back(r.packet);
        }
        return out;
    }
};

TEST_P(Session, RtspExchangeAnnouncesTheGoldenOfferAndStartsTheControlStream) {
    const HostCase& c = GetParam();
    start();
    ASSERT_TRUE(connection);
    // The message after the check is evaluated only on failure, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(host->faults().empty()) << host->faults().front();

    const auto requests = host->rtsp_requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) seen.push_back(r.method + " " + r.target);
    const std::string url = host->session_url();
    std::vector<std::string> expected = {"OPTIONS " + url, "DESCRIBE " + url};
    if (major_of(c) >= 5) {
        expected.insert(expected.end(), {"SETUP streamid=audio/0/0", "SETUP streamid=video/0/0"});
    } else {
        expected.insert(expected.end(), {"SETUP streamid=audio", "SETUP streamid=video"});
    }
    const std::string control_id =
        at_least(c, 7, 1, 431) ? "streamid=control/13/0" : "streamid=control/1/0";
    // Hosts below major 5 get no control SETUP. The full exchange is thus 7 requests for 7.1.431,
    // 8 for 7.1.415 and 7 for 4.0.0.
    if (major_of(c) >= 5) expected.push_back("SETUP " + control_id);
    if (at_least(c, 7, 1, 431)) {
        expected.insert(expected.end(), {"ANNOUNCE " + control_id, "PLAY /"});
    } else {
        expected.insert(expected.end(),
                        {"ANNOUNCE streamid=video", "PLAY streamid=video", "PLAY streamid=audio"});
    }
    EXPECT_EQ(seen, expected);

    // Majors 3 to 6 map to major + 7, so 4 gives 11 and 5 gives 12; everything else gives 14.
    const int client_version = (major_of(c) >= 3 && major_of(c) <= 6) ? major_of(c) + 7 : 14;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // CSeq has to be the very first header, not just present, and counts up from 1 over the
        // whole exchange.
        EXPECT_EQ(r.headers.at(0),
                  (std::pair<std::string, std::string>{"CSeq", std::to_string(i + 1)}))
            << i;
        EXPECT_EQ(r.header("X-GS-ClientVersion"), std::to_string(client_version));
        EXPECT_EQ(r.header("Host").has_value(), !c.enet_rtsp) << r.method;
        if (r.header("Host")) {
            EXPECT_EQ(*r.header("Host"), host->address());
        }
        // OPTIONS, DESCRIBE and the first SETUP go out without a session, because the id comes
        // with the reply to that SETUP. From index 3 on, each request must carry it.
        EXPECT_EQ(r.header("Session").has_value(), i > 2) << r.method << " " << r.target;
        if (r.method == "SETUP") {
            // Hosts of major 5 and below are sent a Transport header holding a single space, so
            // the header is present but names no ports.
            EXPECT_EQ(r.header("Transport"),
                      major_of(c) > 5 ? "unicast;X-GS-ClientPort=50000-50001" : " ");
        }
    }

    const auto announce = std::find_if(requests.begin(), requests.end(),
                                       [](auto& r) { return r.method == "ANNOUNCE"; });
    ASSERT_NE(announce, requests.end());
    EXPECT_EQ(announce->header("Content-type"), "application/sdp");
    EXPECT_EQ(announce->header("Content-length"), std::to_string(announce->body.size()));
    const auto offer = lines_of(announce->body);
    const auto golden =
        golden_lines(c.golden, host->address(), host->rtsp_port(), host->config().video_port);
    ASSERT_FALSE(golden.empty()) << c.golden;
    // Runs to the longer of the two lists, so a row missing from the offer or added to it is
    // reported at its own position instead of being cut off.
    for (std::size_t i = 0; i < std::max(offer.size(), golden.size()); ++i) {
        EXPECT_EQ(i < offer.size() ? offer[i] : "<missing>",
                  i < golden.size() ? golden[i] : "<extra>")
            << "row " << i + 1 << " of " << c.golden;
    }
    if (sunshine(c)) {
        EXPECT_GE(journal->log_index("Enabling video encryption by host request despite client "
                                     "opt-out. Performance may suffer!"),
                  0);
    }

    EXPECT_TRUE(host->wait_until([&] { return host->start_a_seen() && host->start_b_seen(); }))
        << "start A and B never reached the host";
    const auto rtt = connection->estimated_rtt();
    // The estimate needs the ENet control stream, so the major 4 case must fail with a specific
    // error rather than return a zero.
    if (major_of(c) >= 5) {
        ASSERT_TRUE(rtt) << rtt.error().debug();
        EXPECT_GE(rtt->first.count(), 0);
    } else {
        ASSERT_FALSE(rtt);
        EXPECT_EQ(rtt.error().kind(), Kind::ENetRequired);
    }
    connection->stop();
    // After stop() the estimate must fail on every generation, including those that answered a
    // moment ago.
    EXPECT_FALSE(connection->estimated_rtt());
}

TEST_P(Session, HostDecodesEveryInputPacketInItsEncryptionMode) {
    const HostCase& c = GetParam();
    start();
    ASSERT_TRUE(connection);
    const bool v5 = major_of(c) >= 5;
    ASSERT_TRUE(connection->send_keyboard_event(0x41, 3, 0x00));
    ASSERT_TRUE(connection->send_keyboard_event(static_cast<std::int16_t>(0xA1), 3, 0x01));
    ASSERT_TRUE(connection->send_mouse_button(7, 1));
    ASSERT_TRUE(connection->send_high_res_scroll(120));
    ASSERT_TRUE(
        connection->send_controller_state(0, 0x1, 0x1000, 10, 20, 1000, -1000, 2000, -2000));

    std::vector<Bytes> expected;
    // The test didn't send this one: from 7.1.0 on the client sends it by itself ahead of the
    // first input. Those hosts therefore see six packets here and the older ones five.
    if (at_least(c, 7, 1, 0)) expected.push_back(Packet().le32(0x0D).le16(1).done());
    expected.push_back(Packet().le32(3).u8(0).le16(0x41).u8(0).le16(0).done());
    // GFE hosts read right shift going down as the shift modifier going away.
    expected.push_back(
        Packet().le32(3).u8(0).le16(0xA1).u8(sunshine(c) ? 0x01 : 0x00).le16(0).done());
    expected.push_back(Packet().le32(v5 ? 8 : 7).u8(1).done());
    // Scroll amounts are big-endian and written twice, unlike the little-endian controller fields
    // below, where -1000 travels as 18 FC.
    expected.push_back(Packet().le32(v5 ? 10 : 9).be16(120).be16(120).le16(0).done());
    expected.push_back(Packet()
                           .le32(v5 ? 0x0C : 0x0D)
                           .le16(0x1A)
                           .le16(0)
                           .le16(0x1)
                           .le16(0x14)
                           .le16(0x1000)
                           .u8(10)
                           .u8(20)
                           .le16(1000)
                           .le16(static_cast<std::uint16_t>(-1000))
                           .le16(2000)
                           .le16(static_cast<std::uint16_t>(-2000))
                           .le16(0x9C)
                           .le16(0)
                           .le16(0x55)
                           .done());
    ASSERT_TRUE(host->wait_until([&] { return input_without_motion().size() >= expected.size(); }))
        << "decoded " << input_without_motion().size() << " of " << expected.size()
        << " packets, faults " << host->faults().size();
    EXPECT_EQ(input_without_motion(), expected);

    // A burst of moves leaves as fewer packets carrying the same total.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(connection->send_mouse_move(3, -2));
    // Adds up the moves received so far. The startup nudge cancels itself out, so 200 moves of (3,
    // -2) must come to exactly 600 and -400 however they were merged.
    auto motion_total = [&] {
        int dx = 0, dy = 0, packets = 0;
        for (const auto& r : host->input_packets()) {
            if (r.packet.size() != 12) continue;
            EXPECT_EQ(magic_of(r.packet), v5 ? 7u : 6u);
            dx += be16_at(r.packet, 8);
            dy += be16_at(r.packet, 10);
            ++packets;
        }
        return std::tuple{dx, dy, packets};
    };
    ASSERT_TRUE(host->wait_until([&] { return std::get<0>(motion_total()) == 600; }))
        << "motion total " << std::get<0>(motion_total());
    const auto [dx, dy, packets] = motion_total();
    EXPECT_EQ(dy, -400);
    // 200 moves plus two nudges would make 202 packets if nothing were merged, so a single merge
    // is enough to pass.
    EXPECT_LT(packets, 200 + 2);  // the start's own nudge (1, 1) and (-1, -1) is included
    EXPECT_TRUE(host->faults().empty()) << host->faults().front();
    if (sunshine(c)) {
        EXPECT_TRUE(connection->send_high_res_hscroll(-120));
        ASSERT_TRUE(
            host->wait_until([&] { return input_without_motion().size() == expected.size() + 1; }));
        EXPECT_EQ(input_without_motion().back(),
                  Packet().le32(0x55000001).be16(static_cast<std::uint16_t>(-120)).done());
    } else {
        const auto refused = connection->send_high_res_hscroll(-120);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::NotSupportedOnHost);
    }
}

TEST_P(Session, FeedbackReachesTheHostOnItsPeriod) {
    const HostCase& c = GetParam();
    start();
    ASSERT_TRUE(connection);
    const bool periodic = at_least(c, 7, 1, 415);
    // Three message types cover the generations: one from 7.1.415 on, one for major 4, and one for
    // those in between, here 7.1.403 and 5.0.0.
    const std::uint16_t type = periodic ? 0x0200 : major_of(c) == 4 ? 0x060A : 0x0201;
    auto records = [&] {
        std::vector<pelsar::fakehost::ControlRecord> out;
        for (const auto& r : host->control_messages()) {
            if (r.type == type) out.push_back(r);
        }
        return out;
    };
    ASSERT_TRUE(host->wait_until([&] { return records().size() >= 6; }))
        << "only " << records().size();
    const auto r = records();
    // The older payload is 32 bytes of little-endian words: 50 at offset 4, 1000 (E8 03) at offset
    // 8 and 20 at offset 28. With no video arriving, each record must be identical.
    const Bytes expected = periodic ? Bytes{4, 0, 0, 0, 0, 0, 0, 0}
                                    : Bytes{0, 0, 0, 0, 50, 0, 0, 0, 0xE8, 3, 0, 0, 0,  0, 0, 0,
                                            0, 0, 0, 0, 0,  0, 0, 0, 0,    0, 0, 0, 20, 0, 0, 0};
    for (const auto& record : r) EXPECT_EQ(record.payload, expected);
    // The sender sleeps its whole period between messages, so they can only arrive further apart.
    const auto span = r.back().received - r.front().received;
    // Six records have five gaps, so the span must be at least 450 ms or 225 ms. There is no upper
    // limit, so a busy machine that sends late still passes.
    EXPECT_GE(span,
              std::chrono::milliseconds((periodic ? 90 : 45) * static_cast<int>(r.size() - 1)));
    if (periodic) {
        for (const auto& m : host->control_messages()) EXPECT_NE(m.type, 0x0201);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so 7.1.431.-1 becomes
// v7_1_431_m1.
std::string host_name(const ::testing::TestParamInfo<HostCase>& param_info) {
    std::string name = param_info.param.version;
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', 'm');
    return "v" + name;
}
INSTANTIATE_TEST_SUITE_P(Hosts, Session, ::testing::ValuesIn(kHosts), host_name);

// Host messages exist from generation 7 on.
struct HostMessages : Session {};

TEST_P(HostMessages, RumbleAndHdrReachTheHandlerCollapsedInOrder) {
    const HostCase& c = GetParam();
    std::latch first_rumble(1), release(1);
    // Installed before start() so that it is in place for the first message. Only the first rumble
    // blocks; later calls return at once and don't touch the latches.
    callbacks->on_rumble = [&, first = true]() mutable {
        if (!first) return;
        first = false;
        first_rumble.count_down();
        release.wait();
    };
    start();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(host->wait_until([&] { return host->start_b_seen(); }));
    host->send_rumble(0, 1, 1);
    first_rumble.wait();
    // The handler is busy: what follows queues up behind it.
    for (std::uint16_t v : {2, 3, 4}) host->send_rumble(0, v, v);
    host->send_rumble(1, 9, 9);
    // Controller 0 again, but after a rumble for controller 1. It must not be merged with the
    // earlier 2, 3, 4 run, since that would change the order.
    host->send_rumble(0, 5, 5);
    const std::array<std::uint16_t, 13> metadata{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    host->send_hdr_mode(false, metadata);
    host->send_hdr_mode(true, metadata);
    // All seven wait in the client's queue before the handler is let go.
    const auto waiting = [] { return core::control_state().callback_queue.count(); };
    const bool all_waiting =
        host->wait_until([&] { return waiting() >= 7; }, std::chrono::seconds(30));
    // Released before the assertion below, because a failed assertion leaves the test and would
    // keep the handler blocked while the connection shuts down.
    release.count_down();
    ASSERT_TRUE(all_waiting) << waiting() << " of 7 host messages waiting";

    const std::string hdr = sunshine(c) ? "hdr on 1 2 3 4 5 6 7 8 9 10 11 12 13" : "hdr on";
    // The HDR change was sent last, so once it shows up in the journal the rumbles ahead of it
    // have been delivered and can be counted.
    ASSERT_TRUE(host->wait_until([&] { return journal->has(hdr); })) << hdr;
    const auto rumbles = journal->starting_with("rumble ");
    ASSERT_GE(rumbles.size(), 4u);
    EXPECT_EQ(rumbles.front(), "rumble 0 1 1");
    EXPECT_EQ(std::vector<std::string>(rumbles.end() - 2, rumbles.end()),
              (std::vector<std::string>{"rumble 1 9 9", "rumble 0 5 5"}));
    const std::vector<std::string> middle(rumbles.begin() + 1, rumbles.end() - 2);
    // The queued 2, 3, 4 may arrive as one or two calls, but not three, and the last must carry 4,
    // the newest value.
    EXPECT_LT(middle.size(), 3u) << "the queued rumbles for controller 0 were not collapsed";
    ASSERT_FALSE(middle.empty());
    EXPECT_EQ(middle.back(), "rumble 0 4 4");
    // The off message was followed directly by on, so only the final state reaches the handler.
    EXPECT_EQ(journal->starting_with("hdr "), std::vector<std::string>{hdr});
    if (sunshine(c)) {
        host->send_controller_led(2, 10, 20, 30);
        EXPECT_TRUE(host->wait_until([&] { return journal->has("led 2 10 20 30"); }));
    }
}

TEST_P(HostMessages, TerminationBeforeTheFirstFrameReportsMinus102Once) {
    const HostCase& c = GetParam();
    start();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(host->wait_until([&] { return host->start_b_seen(); }));
    // Each host kind has its own form of termination message; both must end in the same report.
    if (sunshine(c)) {
        host->send_termination(0x80030023u, true);
    } else {
        host->send_termination(0x0100, false);
    }
    ASSERT_TRUE(host->wait_until([&] { return !journal->starting_with("terminated").empty(); }));
    // Stopping before the comparison gives a second report the chance to appear, so the exact
    // one-entry list also proves that stop() adds none.
    connection->stop();
    EXPECT_EQ(journal->starting_with("terminated"), std::vector<std::string>{"terminated -102"});
}

TEST_P(HostMessages, HostDisconnectEndsTheConnection) {
    start();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(host->wait_until([&] { return host->start_b_seen(); }));
    host->disconnect();
    ASSERT_TRUE(host->wait_until([&] { return !journal->starting_with("terminated").empty(); }));
    EXPECT_EQ(journal->starting_with("terminated"), std::vector<std::string>{"terminated -1"});
    EXPECT_GE(journal->log_index("ENet disconnect event pending"), 0);
}

// The host's termination leaves its report thread behind; a program that then returns from
// main must still end cleanly. The child runs the whole session and exits through std::exit,
// which runs the static destructors as a return from main does.
TEST_P(HostMessages, AProcessWhoseConnectionTheHostEndedExitsCleanly) {
    // This style starts the test binary afresh for the child instead of carrying on from a fork,
    // which matters because the parent already has threads running. The child goes through SetUp
    // itself before it reaches the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool sunshine_host = sunshine(GetParam());
    // The statement runs only in the child. Exit codes 2 and 3 tell a session that didn't come up
    // from a termination that wasn't reported, and _Exit skips the static destructors in those
    // cases.
    EXPECT_EXIT(
        {
            start();
            if (!connection || !host->wait_until([&] { return host->start_b_seen(); }))
                std::_Exit(2);
            if (sunshine_host) {
                host->send_termination(0x80030023u, true);
            } else {
                host->send_termination(0x0100, false);
            }
            if (!host->wait_until([&] { return !journal->starting_with("terminated").empty(); }))
                std::_Exit(3);
            connection.reset();
            host.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// One Sunshine and one GameStream host, taken by position from the table.
INSTANTIATE_TEST_SUITE_P(Hosts, HostMessages, ::testing::Values(kHosts[0], kHosts[1]), host_name);

}  // namespace

// Needs no fake host, as the attempt is expected to fail. The refusal must show in three places:
// the returned error, the failure callback and a log line that explains it.
TEST(SessionIpv6, EnetGenerationsRefuseIpv6HostsWithAClearError) {
    auto journal = std::make_shared<Journal>();
    auto callbacks = std::make_shared<RecordingCallbacks>(journal);
    ServerInformation server;
    server.address = "::1";
    server.server_version = {7, 1, 403, 0, ServerType::NvidiaGameStream};
    server.rtsp_session_url = "rtsp://[::1]:48010";
    server.server_codec_mode_support = 0x1;
    StreamConfiguration config;
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    config.bitrate_kbps = 20000;
    config.packet_size = 1392;
    config.supported_video_formats = 0x1;
    const auto result = start_stream_connection(
        get_stream_instance(), server, config, callbacks, callbacks,
        std::make_unique<RecordingDecoder>(journal), std::make_unique<RecordingRenderer>(journal));
    ASSERT_FALSE(result);
    EXPECT_TRUE(journal->has("failed 4 10047"));
    EXPECT_GE(journal->log_index("RTSP: the ENet library of this build reaches IPv4 hosts only; an "
                                 "IPv6 host cannot use it"),
              0);
    // This test has no fixture, so it does the cleanup that Session::TearDown does for the others.
    core::retire_termination_thread();
}
