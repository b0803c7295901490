// Input edge cases one by one against the fake host: motion split at the 16-bit range, gamepad
// states merged while they wait, the notch remainder of GFE scrolling, GFE modifier fix-ups, and
// a termination right behind the host's disconnect datagram.
// The sender thread is held by taking the control stream's ENet lock, so that several calls are
// queued before it looks at any of them: that is where the merging happens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>

#include "control/control_state.h"
#include "core/connection.h"
#include "engine_doubles.h"
#include "fake_host.h"
#include "fake_host_server.h"
#include "input/input_stream.h"

using namespace tessaline;
using pelsar::fakehost::Bytes;
using pelsar::fakehost::FakeHost;
using pelsar::fakehost::FakeHostConfig;

namespace {

struct Host {
    const char* version;
    ServerVersion server_version;
    bool sunshine() const { return server_version.fourth < 0; }
};

// Both ENet generations that carry input on the control stream: plain inside an encrypted
// control stream, and AES-GCM with a running IV on a GFE host (notch scrolling, fix-ups).
const Host kHosts[] = {
    {"7.1.431.-1", {7, 1, 431, -1, ServerType::Sunshine}},
    {"7.1.415.0", {7, 1, 415, 0, ServerType::NvidiaGameStream}},
};

std::uint32_t magic_of(const Bytes& p) {
    return p[4] | (p[5] << 8) | (p[6] << 16) | (std::uint32_t{p[7]} << 24);
}
std::int16_t be16_at(const Bytes& p, std::size_t at) {
    return static_cast<std::int16_t>((p[at] << 8) | p[at + 1]);
}
std::uint16_t le16_at(const Bytes& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

bool is_key(const Bytes& p) {
    return p.size() == 14 && magic_of(p) == 3;
}

struct InputUnits : ::testing::TestWithParam<Host> {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>(journal);
    std::unique_ptr<FakeHost> host;
    std::optional<StreamConnection> connection;
    std::int16_t next_marker = 0x0E00;  // key codes no fix-up touches and no case uses

    void SetUp() override {
        FakeHostConfig hc;
        hc.app_version = GetParam().version;
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x30 + i);
        hc.input_key_id = 0x0A0B0C0D;
        hc.encryption_supported = 0x07;
        hc.encryption_requested = 0x02;
        auto started = FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);

        const ServerInformation server =
            fixtures::server_information_of(*host, GetParam().server_version);
        StreamConfiguration config;
        config.width = 1280;
        config.height = 720;
        config.fps = 60;
        config.bitrate_kbps = 10000;
        config.packet_size = 1392;
        config.audio_channel_count = 2;
        config.audio_channel_mask = 0x3;
        config.supported_video_formats = 0x1;
        auto result =
            start_stream_connection(get_stream_instance(), server, config, callbacks, callbacks,
                                    std::make_unique<RecordingDecoder>(journal),
                                    std::make_unique<RecordingRenderer>(journal));
        ASSERT_TRUE(result) << result.error().debug();
        connection.emplace(std::move(*result));
        // Whatever the start queued (haptics, the mouse nudge) is out before any case begins.
        ASSERT_NO_FATAL_FAILURE(round([] {}));
    }
    void TearDown() override {
        connection.reset();
        core::retire_termination_thread();
    }

    std::optional<std::size_t> marker_at(std::int16_t key) const {
        const auto packets = host->input_packets();
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (is_key(packets[i].packet) &&
                le16_at(packets[i].packet, 9) == static_cast<std::uint16_t>(key)) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Runs `calls` while the sender is stuck on a marker key, then returns the packets that left
    // between that marker and a second one queued after the sender was let go.
    template <typename Calls>
    std::vector<Bytes> round(Calls calls) {
        const std::int16_t first = next_marker++, last = next_marker++;
        {
            std::unique_lock held(core::control_state().enet_lock);
            EXPECT_TRUE(connection->send_keyboard_event(first, 3, 0));
            calls();
        }
        EXPECT_TRUE(connection->send_keyboard_event(last, 3, 0));
        EXPECT_TRUE(host->wait_until([&] { return marker_at(last).has_value(); }))
            << "marker key never reached the host; faults " << host->faults().size();
        const auto from = marker_at(first), to = marker_at(last);
        std::vector<Bytes> out;
        if (!from || !to) return out;
        const auto packets = host->input_packets();
        for (std::size_t i = *from + 1; i < *to; ++i) out.push_back(packets[i].packet);
        return out;
    }
};

std::string host_name(const ::testing::TestParamInfo<Host>& info) {
    return info.param.sunshine() ? "Sunshine" : "Gfe";
}

struct Move {
    std::int16_t dx, dy;
};
using Step = std::pair<int, int>;

TEST_P(InputUnits, MotionSplitsAtTheSixteenBitRangeAndCancelledMotionSendsNothing) {
    const struct {
        std::vector<Move> moves;
        std::vector<Step> sent;
    } cases[] = {
        {{{30000, 0}, {30000, 0}}, {{32767, 0}, {27233, 0}}},
        {{{-30000, -30000}, {-30000, -30000}}, {{-32768, -32768}, {-27232, -27232}}},
        {{{30000, -30000}, {30000, -30000}, {30000, -30000}},
         {{32767, -32768}, {32767, -32768}, {24466, -24464}}},
        {{{20000, 0}, {0, 20000}}, {{20000, 20000}}},
        {{{5, 0}, {-5, 0}, {0, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "case with first move " << c.moves[0].dx << "," << c.moves[0].dy);
        const auto packets = round([&] {
            for (const Move& m : c.moves) EXPECT_TRUE(connection->send_mouse_move(m.dx, m.dy));
        });
        std::vector<Step> sent;
        for (const Bytes& p : packets) {
            ASSERT_EQ(p.size(), 12u);
            ASSERT_EQ(magic_of(p), 7u);
            sent.emplace_back(be16_at(p, 8), be16_at(p, 10));
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// A move, a position or a notch refused by a full queue must not stall its kind: once the queue
// drains, the next call sends, carrying what was refused with it.
TEST_P(InputUnits, RefusedMotionPositionAndNotchesGoOutWithTheNextCallAfterTheQueueDrains) {
    const bool sunshine = GetParam().sunshine();
    const std::size_t before = host->input_packets().size();
    std::size_t queued = 0;
    {
        std::unique_lock held(core::control_state().enet_lock);
        const auto fill = [&] {
            while (connection->send_keyboard_event(next_marker, 3, 0) && queued < 1000) ++queued;
        };
        fill();
        ASSERT_LT(queued, 1000u) << "the input queue never filled";
        // The sender takes one entry whenever it wakes, maybe after the fill, and then waits for
        // the held lock with it. Once it has taken it the queue is filled again, so nothing it
        // does later frees a slot.
        const auto held_by_sender = [&] {
            return queued - static_cast<std::size_t>(core::input_send_queue_length());
        };
        ASSERT_TRUE(
            host->wait_until([&] { return held_by_sender() == 1; }, std::chrono::seconds(30)))
            << held_by_sender() << " entries taken by the sender";
        fill();
        ASSERT_EQ(held_by_sender(), 1u);
        EXPECT_FALSE(connection->send_mouse_move(5, -3));
        EXPECT_FALSE(connection->send_mouse_position(100, 200, 1280, 720));
        EXPECT_FALSE(connection->send_high_res_scroll(120));
    }
    ++next_marker;
    ASSERT_TRUE(host->wait_until([&] { return host->input_packets().size() >= before + queued; }));
    const auto packets = round([&] {
        EXPECT_TRUE(connection->send_mouse_move(1, 1));
        EXPECT_TRUE(connection->send_mouse_position(101, 201, 1280, 720));
        EXPECT_TRUE(connection->send_high_res_scroll(120));
    });
    std::vector<Step> motion, position;
    std::vector<int> scroll;
    for (const Bytes& p : packets) {
        if (p.size() == 12 && magic_of(p) == 7) motion.emplace_back(be16_at(p, 8), be16_at(p, 10));
        if (p.size() == 18) position.emplace_back(be16_at(p, 8), be16_at(p, 10));
        if (p.size() == 14 && magic_of(p) == 10) scroll.push_back(be16_at(p, 8));
    }
    EXPECT_EQ(motion, (std::vector<Step>{{6, -2}}));
    EXPECT_EQ(position, (std::vector<Step>{{101, 201}}));
    // A Sunshine host takes the amount as it comes; a GFE host gets the refused notch as well.
    EXPECT_EQ(scroll, (sunshine ? std::vector<int>{120} : std::vector<int>{120, 120}));
}

struct Pad {
    std::uint8_t controller;
    std::uint32_t buttons;
    std::uint8_t left_trigger;
    std::int16_t left_x;
};

// What the host reads for a state queued with active mask 0x3 and the other sticks at zero.
Bytes gamepad_packet(const Pad& s, bool sunshine) {
    Bytes p{0, 0, 0, 30, 0x0C, 0, 0, 0, 0x1A, 0, s.controller, 0, 0x3, 0, 0x14, 0};
    p.push_back(static_cast<std::uint8_t>(s.buttons));
    p.push_back(static_cast<std::uint8_t>(s.buttons >> 8));
    p.push_back(s.left_trigger);
    p.push_back(0);
    p.push_back(static_cast<std::uint8_t>(s.left_x));
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s.left_x) >> 8));
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0x9C, 0});
    const std::uint16_t high = sunshine ? static_cast<std::uint16_t>(s.buttons >> 16) : 0;
    p.insert(p.end(),
             {static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(high >> 8), 0x55, 0});
    return p;
}

TEST_P(InputUnits, WaitingGamepadStateTakesANewerOneWithTheSameButtons) {
    const bool sunshine = GetParam().sunshine();
    // Indices of the queued states that reach the host, by host kind.
    const struct {
        const char* name;
        std::vector<Pad> states;
        std::vector<std::size_t> sunshine_sent, gfe_sent;
    } cases[] = {
        {"same buttons", {{1, 0x1000, 10, 100}, {1, 0x1000, 200, -3000}}, {1}, {1}},
        {"different buttons", {{1, 0x1000, 10, 100}, {1, 0x1001, 10, 100}}, {0, 1}, {0, 1}},
        {"merge, then a press", {{1, 0x2, 1, 1}, {1, 0x2, 2, 2}, {1, 0x0, 3, 3}}, {1, 2}, {1, 2}},
        {"two controllers", {{0, 0x1000, 10, 100}, {1, 0x1000, 20, 200}}, {0, 1}, {0, 1}},
        // Only Sunshine hosts carry the high 16 button bits, so only there do they differ.
        {"high button bits", {{1, 0x10000, 10, 100}, {1, 0x20000, 20, 200}}, {0, 1}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packets = round([&] {
            for (const Pad& s : c.states) {
                EXPECT_TRUE(connection->send_controller_state(
                    s.controller, 0x3, s.buttons, s.left_trigger, 0, s.left_x, 0, 0, 0));
            }
        });
        std::vector<Bytes> expected;
        for (const std::size_t i : sunshine ? c.sunshine_sent : c.gfe_sent) {
            expected.push_back(gamepad_packet(c.states[i], sunshine));
        }
        EXPECT_EQ(packets, expected);
    }
}

TEST_P(InputUnits, GfeScrollLeavesInWholeNotchesAndKeepsTheRemainder) {
    const bool sunshine = GetParam().sunshine();
    // Every case ends with no remainder, so the next one starts clean.
    const struct {
        std::vector<std::int16_t> amounts;
        std::vector<int> gfe_sent;
    } cases[] = {
        {{60, 60, -30, -90}, {120, -120}},
        {{-30, 60, 60}, {120}},  // an opposite sign drops the remainder
        {{300, 60}, {120, 120, 120}},
        {{-250, -110}, {-120, -120, -120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case starting " << c.amounts[0]);
        const auto packets = round([&] {
            for (const std::int16_t a : c.amounts) EXPECT_TRUE(connection->send_high_res_scroll(a));
        });
        std::vector<int> sent;
        for (const Bytes& p : packets) {
            ASSERT_EQ(p.size(), 14u);
            ASSERT_EQ(magic_of(p), 10u);
            EXPECT_EQ(be16_at(p, 8), be16_at(p, 10));
            sent.push_back(be16_at(p, 8));
        }
        EXPECT_EQ(sent,
                  sunshine ? std::vector<int>(c.amounts.begin(), c.amounts.end()) : c.gfe_sent);
    }
}

TEST_P(InputUnits, GfeHostsGetModifiersFixedUpByTheKeyCodesLowByte) {
    const bool sunshine = GetParam().sunshine();
    const struct {
        std::int16_t key;
        std::uint8_t modifiers, gfe_modifiers;
    } cases[] = {
        {0x5B, 0x0F, 0x07}, {0x5C, 0x08, 0x00},  {0xA0, 0x00, 0x01}, {0xA1, 0x01, 0x00},
        {0xA2, 0x04, 0x06}, {0xA3, 0x03, 0x01},  {0xA4, 0x00, 0x04}, {0xA5, 0x07, 0x03},
        {0x41, 0x05, 0x05}, {0x1A1, 0x01, 0x00},
    };
    const auto packets = round([&] {
        for (const auto& c : cases)
            EXPECT_TRUE(connection->send_keyboard_event(c.key, 4, c.modifiers));
    });
    ASSERT_EQ(packets.size(), std::size(cases));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << c.key);
        const Bytes& p = packets[i];
        ASSERT_EQ(p.size(), 14u);
        EXPECT_EQ(magic_of(p), 4u);
        EXPECT_EQ(p[8], 0);
        EXPECT_EQ(le16_at(p, 9), static_cast<std::uint16_t>(c.key));
        EXPECT_EQ(p[11], sunshine ? c.modifiers : c.gfe_modifiers);
    }
}

// The host's disconnect datagram may overtake its termination message; the message's reason is
// what the application must hear.
TEST_P(InputUnits, TerminationRightBehindADisconnectDatagramReportsItsReason) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    {
        std::lock_guard lock(core::control_state().enet_lock);
        ASSERT_NE(core::control_state().host, nullptr);
        ASSERT_EQ(::getsockname(core::control_state().host->socket,
                                reinterpret_cast<sockaddr*>(&client), &length),
                  0);
    }
    client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Peer 0 with a sent time, then one acknowledged disconnect command: 12 bytes.
    const std::uint8_t datagram[12] = {0x80, 0x00, 0x12, 0x34, 0x84, 0xFF, 0x00, 0x05, 0, 0, 0, 0};
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    const auto sent = ::sendto(sender, datagram, sizeof datagram, 0,
                               reinterpret_cast<sockaddr*>(&client), length);
    ::close(sender);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof datagram));
    host->send_termination(0x0042, GetParam().sunshine());

    ASSERT_TRUE(host->wait_until([&] { return !journal->starting_with("terminated").empty(); }))
        << "no termination reported";
    connection->stop();
    EXPECT_EQ(journal->starting_with("terminated"), std::vector<std::string>{"terminated 66"});
    EXPECT_GE(journal->log_index("ENet disconnect event pending"), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, InputUnits, ::testing::ValuesIn(kHosts), host_name);

}  // namespace
