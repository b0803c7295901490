// The machine's side of the forwarding seen from a bare QUIC client of our own adapter, which
// can do what the desktop's engine never does: split the port header, name a port outside the
// forwarded ones, or connect a second time.
#include <gtest/gtest.h>
#include <poll.h>

#include "link/engine.h"
#include "link/quic.h"
#include "link/udp_io.h"
#include "peer.h"

namespace pelsar::links {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BareClient {
  public:
    explicit BareClient(const link::LinkCertificate& cert, const link::Offer& machine) {
        socket_ = link::UdpSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        sockaddr_storage ss;
        socklen_t len = link::SocketAddress{link::IpAddress::v4(127, 0, 0, 1), 0}.to_sockaddr(ss);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
        len = sizeof ss;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        local_ = *link::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        tls_ = link::link_client_tls_config(cert, machine.fingerprint).value();
        const auto remote = link::parse_candidate_line(machine.candidates.at(0))->address;
        conn_ = link::QuicConnection::connect(*tls_, local_, remote, Clock::now()).value();
    }

    // Runs the connection for `span` or until `done` holds.
    template <typename Done>
    bool pump(std::chrono::milliseconds span, Done done) {
        const auto until = Clock::now() + span;
        std::vector<std::uint8_t> out(65535);
        while (Clock::now() < until) {
            while (std::size_t n = conn_->next_packet(out, Clock::now()))
                link::testing::send_datagram(socket_.get(), std::span(out.data(), n),
                                             conn_->remote());
            if (auto got = link::testing::receive_datagram(socket_.get(), 5))
                conn_->receive(got->first, got->second, Clock::now());
            if (auto t = conn_->timeout(); t && *t <= Clock::now())
                conn_->handle_timeout(Clock::now());
            while (auto e = conn_->poll_event()) events.push_back(std::move(*e));
            if (done()) return true;
        }
        return done();
    }

    bool has(link::QuicEvent::Kind kind, std::int64_t stream = -1, std::uint64_t code = 0) const {
        for (const auto& e : events)
            if (e.kind == kind && (stream < 0 || e.stream == stream) && e.code == code) return true;
        return false;
    }

    // Writes `bytes` on `stream` and ends it.
    void send_all(std::int64_t stream, std::string_view bytes) {
        conn_->stream_write(
            stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        conn_->stream_finish(stream);
    }
    // The peer's bytes on `stream` up to its end, if the end comes within 5 s.
    std::optional<std::string> reply(std::int64_t stream) {
        std::vector<std::uint8_t> got;
        bool ended = false;
        if (!pump(std::chrono::seconds(5), [&] {
                conn_->stream_read(stream, got, ended);
                return ended;
            }))
            return std::nullopt;
        return std::string(got.begin(), got.end());
    }

    link::QuicConnection& conn() { return *conn_; }
    std::vector<link::QuicEvent> events;

  private:
    link::UdpSocket socket_;
    link::SocketAddress local_;
    std::unique_ptr<link::LinkTlsConfig> tls_;
    std::unique_ptr<link::QuicConnection> conn_;
};

TEST(MachineForwarding, HeaderSplitOutsidePortsAndASecondConnection) {
    const auto cert = link::generate_link_certificate().value();
    testing::LinkPeer peer({"--echo"});
    peer.give(link::Offer{"abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab", {}, cert.fingerprint});
    const auto machine = peer.machine_offer();
    BareClient client(cert, machine);
    ASSERT_TRUE(client.pump(5s, [&] { return client.conn().established(); }));

    // The port header in two pieces, then the data: the target gets the data unchanged.
    const auto split = client.conn().open_stream().value();
    const std::uint8_t first[] = {0xBB};
    client.conn().stream_write(split, first);
    client.pump(200ms, [] { return false; });
    client.send_all(split, std::string("\x8A", 1) + "split header");
    EXPECT_EQ(client.reply(split), "split header");

    // A port the machine does not forward: refused with code 3 and no target connection.
    const auto outside = client.conn().open_stream().value();
    const std::uint8_t header[] = {0x30, 0x39, 'x'};  // 12345
    client.conn().stream_write(outside, header);
    ASSERT_TRUE(client.pump(
        5s, [&] { return client.has(link::QuicEvent::Kind::StreamStopped, outside, 3); }));
    EXPECT_TRUE(peer.saw("eşleme dışı porta stream reddedildi: 12345"));
    EXPECT_EQ(peer.count("TargetUnreachable"), 0);

    // A second connection is not taken while the first lives; the first goes on.
    BareClient second(cert, machine);
    EXPECT_FALSE(second.pump(1500ms, [&] { return second.conn().established(); }));
    const auto again = client.conn().open_stream().value();
    client.send_all(again, std::string("\xBB\x8A", 2) + "still here");
    EXPECT_EQ(client.reply(again), "still here");
}

// A target that takes no connection: a listener whose one-place queue is held full, so the
// kernel drops every further connection attempt unanswered.
struct SlowTarget {
    int listener = -1, filler = -1;
    explicit SlowTarget(const std::string& ip, std::uint16_t port) {
        sockaddr_storage ss;
        const auto at = link::SocketAddress{*link::IpAddress::parse(ip), port};
        const socklen_t len = at.to_sockaddr(ss);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&ss), len), 0);
    }
    ~SlowTarget() {
        ::close(filler);
        ::close(listener);
    }
};

TEST(MachineForwarding, ASlowTargetHoldsUpNoOtherStream) {
    const auto cert = link::generate_link_certificate().value();
    testing::LinkPeer peer({"--echo", "--closed", "47984"});
    SlowTarget slow(peer.target, 47984);
    peer.give(link::Offer{"abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab", {}, cert.fingerprint});
    BareClient client(cert, peer.machine_offer());
    ASSERT_TRUE(client.pump(5s, [&] { return client.conn().established(); }));

    const auto waiting = client.conn().open_stream().value();
    const std::uint8_t slow_header[] = {0xBB, 0x70, 'w'};  // 47984
    client.conn().stream_write(waiting, slow_header);
    const auto quick = client.conn().open_stream().value();
    client.send_all(quick, std::string("\xBB\x8A", 2) + "not held up");  // 48010

    // The echo comes back while the slow target's connect is still waiting.
    EXPECT_EQ(client.reply(quick), "not held up");
    EXPECT_FALSE(client.has(link::QuicEvent::Kind::StreamStopped, waiting, 4));

    // The slow one still fails at its time-out, with code 4 and the reason.
    ASSERT_TRUE(client.pump(
        10s, [&] { return client.has(link::QuicEvent::Kind::StreamStopped, waiting, 4); }));
    EXPECT_TRUE(peer.saw("47984 portuna bağlanılamadı: Connection timed out")) << peer.all();
    EXPECT_TRUE(peer.saw("\"event\":\"TargetUnreachable\",\"port\":47984")) << peer.all();
}

}  // namespace
}  // namespace pelsar::links
