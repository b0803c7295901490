// The link's QUIC connection on its own: two ends joined in memory, packets handed across by
// the test, with the clock of the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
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

// A line the test carries packets over on a clock of its own, in 1 ms steps from the handshake
// on, so that a seed of its loss always plays out the same way. Over it, a stream: every
// 16.667 ms the machine queues a picture of 42 datagrams of 1,104 bytes, the desktop a small
// datagram every 10 ms. An end that does not run in a step (a busy machine) takes nothing; what
// reaches it meanwhile waits for it.
struct StreamOverALine {
    Pair p;
    Instant now = Clock::now();
    std::mt19937 rng;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65535);
    std::vector<std::vector<std::uint8_t>> to_desktop, to_machine;
    // Per second of the stream: datagrams each end took, packets the machine sent.
    std::vector<long> pictures, pings, machine_packets;

    // Shakes hands over the line without loss.
    explicit StreamOverALine(std::uint32_t seed) : rng(seed) {
        const Instant until = now + std::chrono::seconds(10);
        while (now < until && !(p.desktop->established() && p.machine && p.machine->established()))
            step(
                true, [] { return true; }, std::nullopt);
    }

    // Streams for `length`, asking `desktop_runs(at)` and `line_up(at)` at each step; a packet
    // arrives while the line is up and escapes its `loss`.
    template <typename Runs, typename Up>
    void stream(std::chrono::seconds length, double loss, Runs desktop_runs, Up line_up) {
        ASSERT_TRUE(p.machine && p.machine->established());
        std::uniform_real_distribution<double> coin(0, 1);
        const std::vector<std::uint8_t> picture(1104, 'v'), ping(44, 'c');
        pictures.assign(static_cast<std::size_t>(length.count()), 0);
        pings = machine_packets = pictures;
        const Instant start = now;
        Instant next_picture = start, next_ping = start;
        while (now - start < length) {
            for (; next_picture <= now; next_picture += std::chrono::microseconds(16667))
                for (int i = 0; i < 42; ++i) p.machine->send_datagram(picture);
            for (; next_ping <= now; next_ping += std::chrono::milliseconds(10))
                p.desktop->send_datagram(ping);
            const auto at = now - start;
            const bool up = line_up(at);
            step(
                desktop_runs(at), [&] { return up && coin(rng) >= loss; },
                static_cast<std::size_t>(at / std::chrono::seconds(1)));
        }
    }

    // One step: each end that runs takes what reached it, handles its timer and sends; what
    // happens is counted in `second` of the stream.
    template <typename Carried>
    void step(bool desktop_runs, Carried carried, std::optional<std::size_t> second) {
        now += std::chrono::milliseconds(1);
        if (desktop_runs) {
            if (auto t = p.desktop->timeout(); t && *t <= now) p.desktop->handle_timeout(now);
            for (const auto& packet : to_desktop) p.desktop->receive(packet, p.machine_at, now);
            to_desktop.clear();
            while (std::size_t n = p.desktop->next_packet(out, now))
                if (carried()) to_machine.emplace_back(out.begin(), out.begin() + n);
            while (auto e = p.desktop->poll_event())
                if (second && e->kind == QuicEvent::Kind::Datagram) ++pictures[*second];
        }
        for (const auto& packet : to_machine) p.to_machine(packet, now);
        to_machine.clear();
        if (!p.machine) return;
        if (auto t = p.machine->timeout(); t && *t <= now) p.machine->handle_timeout(now);
        while (std::size_t n = p.machine->next_packet(out, now)) {
            if (second) ++machine_packets[*second];
            if (carried()) to_desktop.emplace_back(out.begin(), out.begin() + n);
        }
        while (auto e = p.machine->poll_event())
            if (second && e->kind == QuicEvent::Kind::Datagram) ++pings[*second];
    }
};

// The line drops a share of the packets each way, and for the first part of every second the
// desktop does not run, as on a busy machine. The machine's window fills while the desktop is
// away; the one acknowledgement the desktop sends when it runs again may be lost, and then
// only something the machine still sends brings another. Every second must keep bringing most
// of the pictures (about 95 % of 2,520 at 5 % loss) and some of the desktop's pings: after a
// pause the desktop may take the acknowledgement of its last guard before it looks again.
TEST(QuicConnection, DatagramsOutliveAPeerThatPausesOnALossyLine) {
    struct Case {
        std::chrono::milliseconds pause;
        double loss;
        long pictures;  // at least, each second
        std::uint32_t first_seed, last_seed;
    };
    for (const auto& c : {Case{std::chrono::milliseconds(300), 0.05, 2000, 1, 8},
                          Case{std::chrono::milliseconds(600), 0.05, 2000, 40, 40},
                          Case{std::chrono::milliseconds(600), 0.20, 1500, 31, 31}}) {
        for (std::uint32_t seed = c.first_seed; seed <= c.last_seed; ++seed) {
            StreamOverALine s(seed);
            s.stream(
                std::chrono::seconds(10), c.loss,
                [&](auto at) { return at % std::chrono::seconds(1) >= c.pause; },
                [](auto) { return true; });
            for (std::size_t i = 1; i < s.pictures.size(); ++i) {
                SCOPED_TRACE(::testing::Message()
                             << "pause " << c.pause.count() << " ms, loss " << c.loss << ", seed "
                             << seed << ", second " << i);
                EXPECT_GE(s.pictures[i], c.pictures);
                EXPECT_GT(s.pings[i], 0);
            }
        }
    }
}

// The line goes down for whole seconds (shorter than the idle time-out) and comes back with 5 %
// loss. The machine's window is full of datagrams that will never be acknowledged; it must keep
// probing through the outage, and once the line is back both directions carry again within a
// second.
TEST(QuicConnection, DatagramsComeBackAfterTheLineWasDown) {
    for (const auto outage : {std::chrono::seconds(2), std::chrono::seconds(8)}) {
        StreamOverALine s(1);
        const auto back = std::chrono::seconds(1) + outage;
        s.stream(
            back + std::chrono::seconds(2), 0.05, [](auto) { return true; },
            [&](auto at) { return at < std::chrono::seconds(1) || at >= back; });
        for (auto i = std::size_t{2}; i < static_cast<std::size_t>(back.count()); ++i)
            EXPECT_GT(s.machine_packets[i], 0) << "outage " << outage.count() << " s, second " << i;
        for (auto i = static_cast<std::size_t>(back.count()); i < s.pictures.size(); ++i) {
            EXPECT_GE(s.pictures[i], 2000) << "outage " << outage.count() << " s, second " << i;
            EXPECT_GE(s.pings[i], 90) << "outage " << outage.count() << " s, second " << i;
        }
    }
}

// The link takes none of the peer's unidirectional streams, but the datagram guard grants the
// peer one more about once a round trip while the desktop sends. A machine that opens one for
// every grant and ends it at once must not make the desktop keep a record of each for good: past
// a small number held, the desktop closes the connection as a protocol violation.
TEST(QuicConnection, APeerThatKeepsOpeningUnidirectionalStreamsIsClosed) {
    Pair p;
    Instant now = Clock::now();
    std::vector<std::uint8_t> out(65535);
    const std::vector<std::uint8_t> input(60, 'i');
    // The line carries each packet 10 ms, so the desktop's inputs overlap in flight.
    using Line = std::deque<std::pair<Instant, std::vector<std::uint8_t>>>;
    Line to_desktop, to_machine;
    const auto send = [&](QuicConnection& from, Line& line) {
        while (std::size_t n = from.next_packet(out, now))
            line.emplace_back(now + std::chrono::milliseconds(10),
                              std::vector(out.begin(), out.begin() + static_cast<long>(n)));
    };
    const auto deliver = [&](Line& line, const auto& take) {
        for (; !line.empty() && line.front().first <= now; line.pop_front())
            take(line.front().second);
    };
    long opened = 0;
    std::size_t most_held = 0;
    std::string lost;
    for (int ms = 0; ms < 20000 && lost.empty(); ++ms) {
        now += std::chrono::milliseconds(1);
        if (p.desktop->established()) p.desktop->send_datagram(input);
        if (auto t = p.desktop->timeout(); t && *t <= now) p.desktop->handle_timeout(now);
        deliver(to_desktop,
                [&](const auto& packet) { p.desktop->receive(packet, p.machine_at, now); });
        send(*p.desktop, to_machine);
        // The desktop's part, as the link's engine plays it: refuse, and read what arrives.
        while (auto e = p.desktop->poll_event()) {
            if (e->kind == QuicEvent::Kind::StreamOpened && (e->stream & 0x2))
                p.desktop->stream_stop(e->stream, 1);
            if (e->kind == QuicEvent::Kind::StreamReadable) {
                std::vector<std::uint8_t> read;
                bool ended = false;
                p.desktop->stream_read(e->stream, read, ended);
            }
            if (e->kind == QuicEvent::Kind::Lost) lost = e->reason;
        }
        most_held = std::max(most_held, p.desktop->stream_count());
        deliver(to_machine, [&](const auto& packet) { p.to_machine(packet, now); });
        if (!p.machine) continue;
        if (auto t = p.machine->timeout(); t && *t <= now) p.machine->handle_timeout(now);
        // The hostile machine: a stream for every grant, ended at once.
        while (auto id = p.machine->open_stream(true)) {
            p.machine->stream_finish(*id);
            ++opened;
        }
        send(*p.machine, to_desktop);
        while (p.machine->poll_event()) {
        }
    }
    EXPECT_GT(opened, 64);
    EXPECT_LE(most_held, 65u);
    EXPECT_EQ(lost, "ERR_PROTO") << opened << " streams opened, " << most_held << " held";
}

}  // namespace
}  // namespace pelsar::link
