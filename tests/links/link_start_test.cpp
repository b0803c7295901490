// link_prepare / link_start / link_close on the desktop against link-peer as the machine,
// through the machine's loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>

#include "base/thread_names.h"
#include "links/links.h"
#include "peer.h"
#include "tessaline-common/host/log_capture.h"

namespace pelsar::links {
namespace {

using namespace std::chrono_literals;
using testing::echo_tcp;
using testing::LinkPeer;

int udp_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void udp_send(int fd, const std::string& host, std::uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::string> udp_receive(int fd) {
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

class LinkStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PELSAR_LINK_STUN", "", 1);
        ::setenv("PELSAR_LINK_PROBE", "127.0.0.1", 1);
        machine = "machine-" + testing::random_loopback();
        lease = "lease-" + machine;
    }
    void TearDown() override { close_all_links(); }

    tl::expected<std::string, std::string> start_against(LinkPeer& peer) {
        auto offer = prepare_link(lease);
        if (!offer) return tl::unexpected(offer.error());
        peer.give(*offer);
        return start_link(lease, machine, peer.machine_offer());
    }

    std::string machine;
    std::string lease;
};

TEST_F(LinkStart, ForwardsEveryPortThroughTheMachinesAddress) {
    LinkPeer peer({"--echo", "--closed", "47987"});
    const auto since = std::chrono::steady_clock::now();
    auto host = start_against(peer);
    ASSERT_TRUE(host) << host.error() << peer.all();
    EXPECT_EQ(*host, link_host_for(machine));
    EXPECT_TRUE(peer.saw("\"event\":\"Connected\""));

    // TCP: every forwarded port, the whole reply after a local half-close.
    for (std::uint16_t port : {47984, 47989, 48010, 47988}) {
        const std::string data = "port " + std::to_string(port) + std::string(100000, 'x');
        EXPECT_EQ(echo_tcp(*host, port, data), data) << port;
    }

    // UDP: two sources on one port, each reply reaching only its own source.
    const int a = udp_socket();
    const int b = udp_socket();
    udp_send(a, *host, 47998, "from a");
    EXPECT_EQ(udp_receive(a), "from a");
    udp_send(b, *host, 47998, "from b");
    EXPECT_EQ(udp_receive(b), "from b");
    udp_send(a, *host, 47998, "a again");
    EXPECT_EQ(udp_receive(a), "a again");
    udp_send(b, *host, 48000, "");  // an empty packet is a 4-byte datagram
    EXPECT_EQ(udp_receive(b), "");
    ::close(a);
    ::close(b);

    // A closed target: code 4 both ways, one TargetUnreachable, noted for the stream start.
    EXPECT_FALSE(target_failed_since(*host, since));
    EXPECT_EQ(echo_tcp(*host, 47987, "nobody"), "");
    EXPECT_TRUE(peer.saw("47987 portuna bağlanılamadı"));
    // The link's log thread notes it when it takes the engine's event, in its own time.
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         !target_failed_since(*host, since) && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(target_failed_since(*host, since));

    // A second start finds the link running, stops it and asks for a new preparation.
    auto again = start_link(lease, machine, peer.machine_offer());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Link zaten koşuyor; yeniden hazırlanmalı");
    EXPECT_FALSE(has_link(lease));
    EXPECT_TRUE(peer.saw("closed (kod 0)")) << peer.all();  // the machine saw code 0 "closed"
}

TEST_F(LinkStart, EndsWithTheLinksOwnReason) {
    // A refused certificate either way: the refusing side closes with the TLS alert
    // bad_certificate (0x100 + 42), and the start fails without ever counting as established.
    const struct {
        const char* flag;
        const char* error;   // on the desktop
        const char* reason;  // on the machine
    } refusals[] = {
        {"--wrong-cert", "el sıkışma reddedildi: sertifika pinlenen parmak izine uymuyor",
         "QUIC bağlantısı koptu: karşı taraf kapattı: sertifika pinlenen parmak izine uymuyor "
         "(kod 298)"},
        {"--wrong-pin",
         "el sıkışma reddedildi: karşı taraf kapattı: sertifika pinlenen parmak izine uymuyor "
         "(kod 298)",
         "QUIC bağlantısı koptu: sertifika pinlenen parmak izine uymuyor"},
    };
    for (const auto& refusal : refusals) {
        LogCapture capture;
        LinkPeer peer({"--echo", refusal.flag});
        auto host = start_against(peer);
        ASSERT_FALSE(host) << refusal.flag;
        EXPECT_EQ(host.error(), refusal.error);
        EXPECT_FALSE(has_link(lease));
        EXPECT_EQ(capture.all_lines().find("Link kuruldu"), std::string::npos)
            << capture.all_lines();
        EXPECT_TRUE(peer.saw(refusal.reason)) << peer.all();
        EXPECT_FALSE(peer.saw("\"event\":\"Connected\"", 0ms)) << peer.all();
    }
    {
        LinkPeer peer({"--drop-all"});
        const auto start = std::chrono::steady_clock::now();
        auto host = start_against(peer);
        ASSERT_FALSE(host);
        EXPECT_EQ(host.error(), "doğrudan yol bulunamadı");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
    }
}

TEST_F(LinkStart, CloseDuringTheWaitEndsTheStart) {
    LogCapture capture;
    LinkPeer peer({"--drop-all"});
    auto offer = prepare_link(lease);
    ASSERT_TRUE(offer);
    peer.give(*offer);
    const auto machine_offer = peer.machine_offer();
    auto waiting =
        std::async(std::launch::async, [&] { return start_link(lease, machine, machine_offer); });
    // The start logs the engine's lines only from its wait, after it has left its marker.
    const auto waits = [&] {
        for (const auto& e : capture.events())
            if (e.target == "link" && e.message.starts_with("soket tamponu")) return true;
        return false;
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         !waits() && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(waits()) << capture.all_lines();
    auto second = start_link(lease, machine, machine_offer);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Link hazırlanmadı");
    EXPECT_TRUE(has_link(lease));  // the waiting start keeps its marker
    const auto closed_at = std::chrono::steady_clock::now();
    close_link(lease);
    auto result = waiting.get();
    EXPECT_LE(std::chrono::steady_clock::now() - closed_at, 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "kapatıldı");
    EXPECT_FALSE(has_link(lease));
}

TEST_F(LinkStart, WithoutPreparationOrWithAKilledPeer) {
    auto none = start_link("never", machine, link::Offer{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Link hazırlanmadı");

    LogCapture capture;
    LinkPeer peer({"--echo"});
    auto host = start_against(peer);
    ASSERT_TRUE(host) << host.error();
    // The running link's two threads carry their names from the start on.
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-link"), 1);
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-link-log"), 1);
    // Up for a while before the peer goes, so the whole seconds counted reach the time-out's
    // 10 even when cut down; a slower machine only makes the span longer.
    std::this_thread::sleep_for(1100ms);
    peer.kill_hard();
    // The link ends on its own after the idle time-out; the slot stays until it is closed.
    bool lost = false;
    bool seconds_up = false;
    const auto look = [&] {
        for (const auto& e : capture.events()) {
            if (e.message == "Link bitti")
                for (const auto& f : e.fields)
                    lost |= f.name == "reason" && f.value.starts_with("bağlantı koptu: ");
            constexpr std::string_view prefix = "bağlantı sonu: ";
            if (e.message.starts_with(prefix) &&
                e.message.find(" sn ayakta; ") != std::string::npos)
                seconds_up |= std::stoi(e.message.substr(prefix.size())) >= 10;
        }
        return lost;
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         !look() && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(has_link(lease));
    EXPECT_TRUE(lost) << capture.all_lines();
    EXPECT_TRUE(seconds_up) << capture.all_lines();  // up until the 10 s idle time-out
    close_link(lease);
    EXPECT_FALSE(has_link(lease));
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-link"), 0);
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-link-log"), 0);
}

}  // namespace
}  // namespace pelsar::links
