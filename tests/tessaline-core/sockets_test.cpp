/*
 * Tests the socket helpers on literal addresses, on loopback and against a fake host that offers
 * one refusing port and one that accepts and closes at once. Failures are compared with the
 * WSA-style codes the core uses in place of errno. The lookup test alone needs root: it runs each
 * lookup in a child process with private resolver files and returns the outcome as the exit code.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/socket_errors.h"
#include "core/sockets.h"
#include "fake_host.h"

using namespace tessaline::core;

namespace {

// EXPECT rather than ASSERT, which gtest allows only in functions returning void. The port stays
// 0; helpers that need one take it as an argument.
sockaddr_storage ip(const char* text) {
    sockaddr_storage s{};
    if (std::strchr(text, ':') != nullptr) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    }
    return s;
}

// The text must contain a colon, as the result is read as an IPv6 address whatever its family.
in6_addr ip6(const char* text) {
    const sockaddr_storage s = ip(text);
    return reinterpret_cast<const sockaddr_in6&>(s).sin6_addr;
}

std::unique_ptr<pelsar::fakehost::FakeHost> fake_host() {
    auto host = pelsar::fakehost::FakeHost::start({});
    EXPECT_TRUE(host) << host.error();
    return std::move(*host);
}

}  // namespace

TEST(SocketAddresses, TextAndPrivateRanges) {
    char text[64];
    EXPECT_EQ(address_to_text(ip("::1"), text, sizeof text), 5);
    EXPECT_STREQ(text, "[::1]");
    address_to_text(ip("10.1.2.3"), text, sizeof text);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(address_to_text(ip("10.1.2.3"), text, 4), -1);

    struct Case {
        const char* address;
        bool is_private;
    };
    const Case cases[] = {
        {"10.0.0.1", true},    {"172.16.5.4", true},  {"172.32.0.1", false}, {"192.168.1.20", true},
        {"169.254.3.3", true}, {"100.64.0.1", false}, {"8.8.8.8", false},    {"127.0.0.1", false},
        {"fd12::1", true},     {"fe80::1", true},     {"fec0::1", true},     {"2001:db8::1", false},
        {"::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_private_address(ip(c.address)), c.is_private) << c.address;
    const sockaddr_storage shared = ip("100.64.0.1");
    EXPECT_TRUE(is_private_or_shared_ipv4(reinterpret_cast<const sockaddr_in&>(shared).sin_addr));
}

TEST(SocketAddresses, Nat64PrefixFromTheWellKnownAnswer) {
    struct Case {
        const char* synthesized;  // the answer for ipv4only.arpa
        const char* host;
        bool nat64;
    };
    const Case cases[] = {
        {"64:ff9b::c000:aa", "64:ff9b::a01:203", true},  // /96 well-known prefix
        {"64:ff9b::c000:aa", "64:ff9c::a01:203", false},
        {"64:ff9b::c000:ab", "64:ff9b::808:808", true},  // the second well-known address
        {"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:a:102:300:0", true},   // /64
        {"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:345:a:102:300:0", false},  // prefix differs
        {"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:a:102:300:1", false},  // suffix differs
        {"2001:db8:c000:aa::", "2001:db8:a01:203::", true},                       // /32
        {"2001:db8:1c0:0:aa::", "2001:db8:10a:102:3::", true},  // /40, skipping byte 8
        {"2001:db8::1", "2001:db8::1", false},                  // no embedded address
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nat64_prefix_matches(ip6(c.host), ip6(c.synthesized)), c.nat64)
            << c.synthesized << " " << c.host;
    }
    EXPECT_FALSE(is_nat64_address(ip("10.0.0.1")));
}

TEST(SocketBuffers, RefusedReceiveBufferRequestsStepDown) {
    struct Case {
        int refused;
        std::optional<int> next;
    };
    // Steps of 16 KiB down to 32 KiB, then one last try at 32767. From 40 KiB a full step would
    // land at 24 KiB, so it goes to 32767 directly; once that is refused there is nothing left to
    // try.
    const Case cases[] = {
        {128 * 1024, 112 * 1024}, {64 * 1024, 48 * 1024}, {48 * 1024, 32 * 1024},
        {40 * 1024, 32767},       {32 * 1024, 32767},     {32767, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(next_receive_buffer_size(c.refused), c.next) << c.refused;
}

TEST(SocketFormat, BoundedFormatFailsInsteadOfCutting) {
    char buffer[8];
    // Seven characters and the terminator fill the buffer; an eighth gives -1, and the buffer is
    // still terminated.
    EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s", "12345678"), -1);
    EXPECT_EQ(buffer[7], '\0');
}

TEST(SocketConnect, RefusedAndAcceptedPortsOfTheFakeHost) {
    auto host = fake_host();
    const sockaddr_storage loopback = ip("127.0.0.1");
    const Socket refused =
        open_tcp_with_timeout(loopback, sizeof(sockaddr_in), host->unreachable_port(), 10);
    EXPECT_EQ(refused, kInvalidSocket);
    EXPECT_EQ(last_socket_error(), kWsaEconnrefused);

    const Socket accepted =
        open_tcp_with_timeout(loopback, sizeof(sockaddr_in), host->closing_port(), 10);
    ASSERT_NE(accepted, kInvalidSocket);
    char byte;
    // A return of 0 means the peer closed in an orderly way; a reset would give -1.
    EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);  // the host closes without a word
    close_socket(accepted);
}

// Brings `lo` up in the calling process's network namespace.
bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and written back with IFF_UP added, so the others keep their
    // values.
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

// The family a lookup resolves to, in a child process whose resolver reads only a private
// /etc/hosts (bound with an nsswitch.conf of files alone, in a mount namespace, so no answer
// depends on the machine's name servers) and, when asked, in a network namespace whose only
// interface is `lo`: there the resolver refuses a lookup forced to IPv4, as no interface but
// loopback has an address. A name the file lacks is "host not found" (exit code 95).
TEST(SocketLookup, PreferringIpv4TakesTheARecordOfADualStackName) {
    if (::geteuid() != 0) GTEST_SKIP() << "private namespaces need root";
    // This style runs the test binary anew for each child, so the child does not inherit a fork of
    // a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every path ends in _Exit, which skips the destructors and exit handlers of the test program.
    // The codes 90 to 94 tell a failed setup or an unexpected result from the outcomes 4, 6 and
    // 95.
    auto family_of = [](const char* name, bool prefer_ipv4, bool loopback_only) {
        const std::string dir = ::testing::TempDir() + "/resolver-" + std::to_string(::getpid());
        const auto write = [&dir](const char* name, const char* text) {
            std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
            if (f == nullptr) std::_Exit(90);
            std::fputs(text, f);
            std::fclose(f);
        };
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) std::_Exit(90);
        write("hosts", "::1 dual.test v6only.test\n127.0.0.1 dual.test v4only.test\n");
        write("nsswitch.conf", "hosts: files\n");
        // The mounts are made private, recursively, before anything is bound; otherwise the
        // replaced /etc/hosts could spread to the machine's own namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                    nullptr) != 0) {
            std::_Exit(91);
        }
        // A new network namespace starts with its loopback interface down, so it has to be brought
        // up first.
        if (loopback_only && (::unshare(CLONE_NEWNET) != 0 || !loopback_up())) std::_Exit(94);
        sockaddr_storage address{};
        socklen_t length = 0;
        const int error = lookup_host_address(name, AF_UNSPEC, 0, address, length, prefer_ipv4);
        if (error != 0) std::_Exit(error == kWsaHostNotFound ? 95 : 92);
        std::_Exit(address.ss_family == AF_INET ? 4 : address.ss_family == AF_INET6 ? 6 : 93);
    };
    struct Case {
        const char* name;
        bool prefer_ipv4;
        bool loopback_only;
        int outcome;  // the child's exit code: 4, 6 or 95
    };
    // Preferring IPv4 is not requiring it: v6only.test still resolves to IPv6. The loopback-only
    // rows check that the preference also works where the resolver refuses the forced IPv4 lookup.
    const Case cases[] = {
        {"dual.test", false, false, 6},     {"dual.test", true, false, 4},
        {"v6only.test", true, false, 6},    {"127.0.0.1", true, true, 4},
        {"v4only.test", true, true, 4},     {"dual.test", true, true, 4},
        {"host.invalid", false, false, 95},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(family_of(c.name, c.prefer_ipv4, c.loopback_only),
                    ::testing::ExitedWithCode(c.outcome), "")
            << c.name << (c.prefer_ipv4 ? " preferring IPv4" : "")
            << (c.loopback_only ? " over loopback only" : "");
    }
}

TEST(SocketLookup, SingleAddressIsTestedOnlyWhenAsked) {
    auto host = fake_host();
    sockaddr_storage address{};
    socklen_t length = 0;
    // One result: taken untested even though nothing listens on the test port.
    EXPECT_EQ(
        lookup_host_address("127.0.0.1", AF_UNSPEC, host->unreachable_port(), address, length), 0);
    EXPECT_EQ(address.ss_family, AF_INET);
    // The flag shares the argument with the port number. With it even a single address must accept
    // a connection, so the refusing port fails and the closing port passes.
    EXPECT_EQ(lookup_host_address("127.0.0.1", AF_UNSPEC,
                                  kTestEveryAddress | host->unreachable_port(), address, length),
              -1);
    EXPECT_EQ(lookup_host_address("127.0.0.1", AF_UNSPEC, kTestEveryAddress | host->closing_port(),
                                  address, length),
              0);

    sockaddr_storage local{};
    socklen_t local_length = 0;
    // The local address for reaching a loopback host is loopback itself.
    EXPECT_EQ(resolve_local_address(address, length, 48010, local, local_length), 0);
    char text[64];
    address_to_text(local, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(SocketUdp, ReceiveReportsNothingOrTheDatagram) {
    const Socket receiver = open_udp_socket(AF_INET, nullptr, 0, 64 * 1024);
    ASSERT_NE(receiver, kInvalidSocket);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    // The system chose the port, which getsockname reports. The address is replaced because the
    // socket is not bound to a particular one, and the sender needs a destination.
    reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    char buffer[64];
    EXPECT_EQ(receive_udp(receiver, buffer, sizeof buffer, true), 0);  // 100 ms of nothing
    // Sets the socket's own timeout for the next call, which does not ask for the built-in wait.
    // Either way silence is reported as 0 and not as an error.
    ASSERT_EQ(set_receive_timeout(receiver, 20), 0);
    EXPECT_EQ(receive_udp(receiver, buffer, sizeof buffer, false), 0);

    const Socket sender = open_udp_socket(AF_INET, nullptr, 0, 0);
    ASSERT_NE(sender, kInvalidSocket);
    ASSERT_EQ(sendto(sender, "PING", 4, 0, reinterpret_cast<sockaddr*>(&bound), bound_length), 4);
    EXPECT_EQ(receive_udp(receiver, buffer, sizeof buffer, true), 4);
    // The datagram has no terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(buffer, 4), "PING");
    EXPECT_EQ(enable_qos_marking(sender, AF_INET), 0);
    close_socket(sender);
    close_socket(receiver);
}
