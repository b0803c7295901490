// Building the link engine: the peer's fingerprint, its candidate lines, and the client role's
// local sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "link/engine.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;

PreparedLink prepared(LinkRole role) {
    LinkConfig config = default_link_config(role.ip);
    config.stun_server.reset();
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    config.role = role;
    return prepare_endpoint(config).value();
}

std::vector<std::string> lines_until_end(LinkHandle& handle) {
    std::vector<std::string> lines;
    for (;;) {
        LinkEvent e;
        if (handle.events->receive(e, Clock::now() + std::chrono::seconds(5)) !=
            LinkEvents::Wait::Event)
            break;
        if (auto* l = std::get_if<LinkEvent::Log>(&e.value)) lines.push_back(l->line);
        if (auto* end = std::get_if<LinkEvent::Ended>(&e.value)) {
            lines.push_back("Ended " + link_error_text(end->error));
            break;
        }
    }
    return lines;
}

TEST(LinkEngine, RefusesABadFingerprintBeforeTouchingAnything) {
    const std::string good(64, 'a');
    for (const std::string& fp : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                  good.substr(0, 63) + "g", std::string()}) {
        auto r = start_engine(prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)}),
                              Offer{"u", "p", {}, fp});
        ASSERT_FALSE(r) << fp;
        EXPECT_EQ(r.error(), "karşı tarafın parmak izi geçersiz") << fp;
    }
}

TEST(LinkEngine, LogsUnusableCandidatesAndCountsEveryLine) {
    const std::vector<std::string> lines = {
        "candidate:1 1 tcp 2130706431 127.0.0.2 4000 typ host tcptype passive",
        "candidate:2 1 udp 16777215 127.0.0.3 3478 typ relay raddr 0.0.0.0 rport 0",
        "candidate:3 1 udp 2130706431 127.0.0.4 4000 typ host",
    };
    auto handle = start_engine(
        prepared({LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)}),
        Offer{"abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab", lines, std::string(64, 'b')});
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_link_handle(*handle);
    const auto got = lines_until_end(*handle);
    ASSERT_GE(got.size(), 5u);
    EXPECT_TRUE(got[0].find("STUN yanıtı yok") != std::string::npos) << got[0];
    EXPECT_TRUE(got[1].starts_with("aday ayrıştırılamadı (" + lines[0] + "): ")) << got[1];
    EXPECT_EQ(got[2], "relay adayı yok sayıldı: " + lines[1]);
    EXPECT_TRUE(got[3].starts_with("soket tamponu: gönderme ")) << got[3];
    EXPECT_TRUE(got[3].ends_with("; karşı tarafın 3 adayı")) << got[3];
    for (const auto& l : got) EXPECT_EQ(l.find("dinleniyor"), std::string::npos) << l;  // server
    EXPECT_EQ(got.back(), "Ended kapatıldı");
}

TEST(LinkEngine, ClientRoleFailsOnAForwardedPortInUse) {
    std::random_device rd;
    const auto ip = IpAddress::v4(127, 120, static_cast<std::uint8_t>(1 + rd() % 250),
                                  static_cast<std::uint8_t>(1 + rd() % 250));
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    const socklen_t len = SocketAddress{ip, 48010}.to_sockaddr(ss);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    auto r = start_engine(prepared({LinkRole::Kind::Client, ip}),
                          Offer{"u", "p", {}, std::string(64, 'c')});
    ::close(taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ip.to_string() + ":48010: Address already in use");
}

}  // namespace
}  // namespace pelsar::link
