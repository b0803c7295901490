// The link's QUIC connection on its own: two ends joined in memory, packets handed across by
// the test, with the clock of the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>

#include "link/quic_pair.h"

namespace pelsar::link {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Many short streams, one after another: each is answered and ended, or refused by the machine
// with a reset; once both directions of each are done, neither end keeps any of them.
TEST(QuicConnection, ClosedStreamsLeaveTheConnection) {
    Pair p;
    const auto none = [](QuicConnection&, QuicEvent&) {};
    ASSERT_TRUE(p.run([&] { return p.desktop->established(); }, none));

    std::map<std::int64_t, std::string> asked, answered;
    std::set<std::int64_t> ended_ids;
    std::map<std::int64_t, std::uint64_t> stopped;
    const auto machine_answers = [&](QuicConnection& c, QuicEvent& e) {
        if (&c != p.machine.get()) {
            if (e.kind == QuicEvent::Kind::StreamReadable) {
                std::vector<std::uint8_t> got;
                bool ended = false;
                c.stream_read(e.stream, got, ended);
                c.stream_consumed(e.stream, got.size());
                answered[e.stream].append(got.begin(), got.end());
                if (ended) ended_ids.insert(e.stream);
            } else if (e.kind == QuicEvent::Kind::StreamStopped) {
                stopped[e.stream] = e.code;
            }
            return;
        }
        if (e.kind != QuicEvent::Kind::StreamReadable) return;
        std::vector<std::uint8_t> got;
        bool ended = false;
        c.stream_read(e.stream, got, ended);
        c.stream_consumed(e.stream, got.size());
        auto& text = asked[e.stream];
        text.append(got.begin(), got.end());
        if (!ended) return;
        if ((e.stream / 4) % 2 == 1) {
            c.stream_stop_and_reset(e.stream, 3);
        } else {
            c.stream_write(e.stream, bytes("re: " + text));
            c.stream_finish(e.stream);
        }
    };
    constexpr int kStreams = 300;
    for (int i = 0; i < kStreams; ++i) {
        const auto id = p.desktop->open_stream().value();
        const std::string text = "stream " + std::to_string(i);
        ASSERT_EQ(p.desktop->stream_write(id, bytes(text)), text.size());
        p.desktop->stream_finish(id);
        ASSERT_TRUE(
            p.run([&] { return ended_ids.count(id) || stopped.count(id); }, machine_answers))
            << "stream " << i;
    }
    ASSERT_TRUE(
        p.run([&] { return p.desktop->stream_count() == 0 && p.machine->stream_count() == 0; },
              machine_answers))
        << "desktop keeps " << p.desktop->stream_count() << ", machine keeps "
        << p.machine->stream_count();
    EXPECT_EQ(ended_ids.size() + stopped.size(), std::size_t{kStreams});
    for (const auto& [id, text] : answered)
        EXPECT_EQ(text, "re: stream " + std::to_string(id / 4)) << id;
    for (const auto& [id, code] : stopped) EXPECT_EQ(code, 3u) << id;
}

// A stream through a line that drops 5 % of the packets each way, on a clock of the test's
// own in 1 ms steps: every 16.667 ms the machine queues a picture of 42 datagrams of 1,104
// bytes, the desktop a small datagram every 10 ms. For the first 300 ms of every second the
// desktop does not run, as on a busy machine; what is sent to it meanwhile waits and arrives
// when it runs again. The machine's window fills while the desktop is away, and when the
// acknowledgement it then sends is lost, only a datagram the machine may still send brings
// another: every second must keep bringing most of the pictures.
TEST(QuicConnection, DatagramsOutliveAPeerThatPausesOnALossyLine) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        Pair p;
        const auto none = [](QuicConnection&, QuicEvent&) {};
        ASSERT_TRUE(
            p.run([&] { return p.desktop->established() && p.machine && p.machine->established(); },
                  none));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> coin(0, 1);
        const auto carried = [&] { return coin(rng) >= 0.05; };
        std::vector<std::uint8_t> out(65535);
        std::vector<std::vector<std::uint8_t>> to_desktop, to_machine;
        const std::vector<std::uint8_t> picture(1104, 'v'), ping(44, 'c');
        std::vector<long> pictures(10);
        const Instant start = Clock::now();
        Instant next_picture = start, next_ping = start;
        for (Instant now = start; now - start < std::chrono::seconds(10);
             now += std::chrono::milliseconds(1)) {
            const auto at = now - start;
            const auto second = static_cast<std::size_t>(at / std::chrono::seconds(1));
            for (; next_picture <= now; next_picture += std::chrono::microseconds(16667))
                for (int i = 0; i < 42; ++i) p.machine->send_datagram(picture);
            for (; next_ping <= now; next_ping += std::chrono::milliseconds(10))
                p.desktop->send_datagram(ping);
            if (at % std::chrono::seconds(1) >= std::chrono::milliseconds(300)) {
                if (auto t = p.desktop->timeout(); t && *t <= now) p.desktop->handle_timeout(now);
                for (const auto& packet : to_desktop) p.desktop->receive(packet, p.machine_at, now);
                to_desktop.clear();
                while (std::size_t n = p.desktop->next_packet(out, now))
                    if (carried()) to_machine.emplace_back(out.begin(), out.begin() + n);
                while (auto e = p.desktop->poll_event())
                    if (e->kind == QuicEvent::Kind::Datagram) ++pictures[second];
            }
            if (auto t = p.machine->timeout(); t && *t <= now) p.machine->handle_timeout(now);
            for (const auto& packet : to_machine) p.machine->receive(packet, p.desktop_at, now);
            to_machine.clear();
            while (std::size_t n = p.machine->next_packet(out, now))
                if (carried()) to_desktop.emplace_back(out.begin(), out.begin() + n);
            while (p.machine->poll_event()) {
            }
        }
        // About 95 % of 2,520 a second arrive.
        for (std::size_t i = 1; i < pictures.size(); ++i)
            EXPECT_GE(pictures[i], 2000) << "seed " << seed << ", second " << i;
    }
}

}  // namespace
}  // namespace pelsar::link
