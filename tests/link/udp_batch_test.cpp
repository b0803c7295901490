// Several datagrams in one system call: what arrives is what was laid out, one by one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "link/prepare.h"
#include "link/udp_batch.h"
#include "link/udp_io.h"

namespace pelsar::link {
namespace {

UdpSocket bound_socket() {
    UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const int room = 4 * 1024 * 1024;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const SocketAddress any{IpAddress::v4(127, 0, 0, 1), 0};
    sockaddr_storage ss;
    socklen_t len = any.to_sockaddr(ss);
    EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    return s;
}

SocketAddress address_of(const UdpSocket& s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Runs of one size with a shorter one closing them, larger ones after a short one, empty
// datagrams inside a run and alone, and more than one system call's worth of datagrams.
TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrderWithAndWithoutOffload) {
    std::vector<std::size_t> sizes = {1000, 1000, 1000, 600, 1352, 0, 40, 1352, 0, 0, 7};
    for (int i = 0; i < 80; ++i) sizes.push_back(1200);
    sizes.push_back(1);
    for (const bool offload : {true, false}) {
        const UdpSocket receiver = bound_socket();
        const UdpSocket sender = bound_socket();
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            bytes.insert(bytes.end(), sizes[i], static_cast<std::uint8_t>(i));
        sockaddr_storage ss;
        const socklen_t len = address_of(receiver).to_sockaddr(ss);
        bool gso = offload;
        std::uint64_t errors = 0;
        const auto r = send_batch(sender.fd(), reinterpret_cast<sockaddr*>(&ss), len, bytes, sizes,
                                  gso, errors);
        EXPECT_EQ(r.packets, sizes.size());
        EXPECT_EQ(r.bytes, bytes.size());
        EXPECT_FALSE(r.full);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(gso, offload);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto got = testing::receive_datagram(receiver.fd(), 1000);
            ASSERT_TRUE(got) << "offload " << offload << ", datagram " << i;
            EXPECT_EQ(got->first, std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i)))
                << "offload " << offload << ", datagram " << i;
        }
        EXPECT_FALSE(testing::receive_datagram(receiver.fd(), 50));
    }
}

// A connected socket takes no destination.
TEST(UdpBatch, AConnectedSocketSendsWithoutADestination) {
    const UdpSocket receiver = bound_socket();
    const UdpSocket sender = bound_socket();
    sockaddr_storage ss;
    const socklen_t len = address_of(receiver).to_sockaddr(ss);
    ASSERT_EQ(::connect(sender.fd(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    const std::vector<std::uint8_t> bytes(300, 'c');
    const std::vector<std::size_t> sizes = {100, 100, 100};
    bool gso = true;
    std::uint64_t errors = 0;
    EXPECT_EQ(send_batch(sender.fd(), nullptr, 0, bytes, sizes, gso, errors).packets, 3u);
    for (int i = 0; i < 3; ++i) {
        const auto got = testing::receive_datagram(receiver.fd(), 1000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first.size(), 100u);
        EXPECT_EQ(got->second, address_of(sender));
    }
}

}  // namespace
}  // namespace pelsar::link
