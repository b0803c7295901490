// Several datagrams in one system call: what arrives is what was laid out, one by one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <vector>

#include "link/prepare.h"
#include "link/udp_batch.h"
#include "link/udp_io.h"

namespace pelsar::link {
namespace {

// Port 0 lets the kernel choose a free port, which address_of reads back, so tests running side by
// side do not collide. The tests send everything before they read, so the receive buffer has to
// hold a whole round; the 4 MiB asked for is a request that the kernel may cap.
UdpSocket bound_socket() {
    UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const int room = 4 * 1024 * 1024;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const SocketAddress any{IpAddress::v4(127, 0, 0, 1), 0};
    sockaddr_storage ss;
    socklen_t len = any.to_sockaddr(ss);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    return s;
}

// The socket must already be bound, otherwise the address read back has no port to send to.
SocketAddress address_of(const UdpSocket& s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Runs of one size with a shorter one closing them, larger ones after a short one, empty
// datagrams inside a run and alone, and more than one system call's worth of datagrams.
TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrderWithAndWithoutOffload) {
    std::vector<std::size_t> sizes = {1000, 1000, 1000, 600, 1352, 0, 40, 1352, 0, 0, 7};
    // 80 datagrams of 1200 bytes are 96,000 bytes, more than the 65,507 that one UDP send over
    // IPv4 can carry, so this run has to be split. The single byte after it is a shorter closing
    // datagram.
    for (int i = 0; i < 80; ++i) sizes.push_back(1200);
    sizes.push_back(1);
    for (const bool offload : {true, false}) {
        // New sockets for each round, so nothing left over from the first can be counted in the
        // second.
        const UdpSocket receiver = bound_socket();
        const UdpSocket sender = bound_socket();
        std::vector<std::uint8_t> bytes;
        // Each datagram is filled with its own index. There are 92 of them, so the value fits a
        // byte without repeating, and a swapped, merged or shifted datagram shows in its contents.
        for (std::size_t i = 0; i < sizes.size(); ++i)
            bytes.insert(bytes.end(), sizes[i], static_cast<std::uint8_t>(i));
        sockaddr_storage ss;
        const socklen_t len = address_of(receiver).to_sockaddr(ss);
        bool gso = offload;
        std::uint64_t errors = 0;
        const auto r = send_batch(sender.get(), reinterpret_cast<sockaddr*>(&ss), len, bytes, sizes,
                                  gso, errors);
        EXPECT_EQ(r.packets, sizes.size());
        EXPECT_EQ(r.bytes, bytes.size());
        EXPECT_FALSE(r.full);
        EXPECT_EQ(errors, 0u);
        // The flag is read back after the call: the send must neither give up offload when asked
        // for it nor turn it on by itself.
        EXPECT_EQ(gso, offload);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto got = testing::receive_datagram(receiver.get(), 1000);
            ASSERT_TRUE(got) << "offload " << offload << ", datagram " << i;
            EXPECT_EQ(got->first, std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i)))
                << "offload " << offload << ", datagram " << i;
        }
        // One more read must find nothing, which catches a datagram sent twice or an extra empty
        // one.
        EXPECT_FALSE(testing::receive_datagram(receiver.get(), 50));
    }
}

// A connected socket takes no destination.
TEST(UdpBatch, AConnectedSocketSendsWithoutADestination) {
    const UdpSocket receiver = bound_socket();
    const UdpSocket sender = bound_socket();
    sockaddr_storage ss;
    const socklen_t len = address_of(receiver).to_sockaddr(ss);
    ASSERT_EQ(::connect(sender.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    const std::vector<std::uint8_t> bytes(300, 'c');
    const std::vector<std::size_t> sizes = {100, 100, 100};
    // Three equal sizes can go out as one segmented send. The receiver has not asked for receive
    // offload, so the kernel still hands over three datagrams of 100 bytes.
    bool gso = true;
    std::uint64_t errors = 0;
    EXPECT_EQ(send_batch(sender.get(), nullptr, 0, bytes, sizes, gso, errors).packets, 3u);
    for (int i = 0; i < 3; ++i) {
        const auto got = testing::receive_datagram(receiver.get(), 1000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first.size(), 100u);
        EXPECT_EQ(got->second, address_of(sender));
    }
}

// Receiving: a batch holds as many datagrams as it has slots, each with its sender; a short batch
// means the socket is empty; with receive offload a segmented send comes as one message that
// names its segment size.
TEST(UdpBatch, ABatchReceiveKeepsEachDatagramAndItsSender) {
    const UdpSocket receiver = bound_socket();
    const UdpSocket first = bound_socket();
    const UdpSocket second = bound_socket();
    const SocketAddress to = address_of(receiver);
    // 65507 is the largest UDP payload over IPv4: 65,535 less 20 bytes of IP header and 8 of UDP
    // header. The empty datagram must fill a slot like the others and not be taken for the end of
    // the data.
    const std::vector<std::pair<const UdpSocket*, std::size_t>> sent = {
        {&first, 10}, {&second, 0}, {&first, 65507}, {&second, 1100}, {&first, 3}};
    for (std::size_t i = 0; i < sent.size(); ++i)
        testing::send_datagram(
            sent[i].first->get(),
            std::vector<std::uint8_t>(sent[i].second, static_cast<std::uint8_t>(i)), to);
    ReceiveBatch batch(3);
    std::size_t seen = 0;
    // Five datagrams in three slots come as 3, then 2, then 0 from the empty socket. seen runs on
    // across the batches, so it is both the index into sent and the fill byte expected.
    for (const std::size_t expected : {3u, 2u, 0u}) {
        ASSERT_EQ(batch.receive(receiver.get()), expected);
        for (std::size_t i = 0; i < expected; ++i, ++seen) {
            const auto& [from, size] = sent[seen];
            EXPECT_EQ(std::vector<std::uint8_t>(batch.data(i).begin(), batch.data(i).end()),
                      std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(seen)));
            EXPECT_EQ(SocketAddress::from_sockaddr(batch.from(i), batch.from_len(i)),
                      address_of(*from));
            // Without receive offload a message is a single datagram, so its segment size is its
            // whole size.
            EXPECT_EQ(batch.segment(i), size);
        }
    }

    const int one = 1;
    // Switched on only now, because the checks above rely on one message per datagram.
    ASSERT_EQ(::setsockopt(receiver.get(), SOL_UDP, UDP_GRO, &one, sizeof one), 0);
    const std::vector<std::size_t> sizes = {1000, 1000, 1000, 600};
    std::vector<std::uint8_t> bytes(3600, 'g');
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    bool gso = true;
    std::uint64_t errors = 0;
    ASSERT_EQ(
        send_batch(first.get(), reinterpret_cast<sockaddr*>(&ss), len, bytes, sizes, gso, errors)
            .packets,
        4u);
    // Checked before receiving: if the send had cleared the flag, the datagrams would have gone
    // out separately and the single message expected below would not be there.
    ASSERT_TRUE(gso) << "no segmentation offload here";
    ASSERT_EQ(batch.receive(receiver.get()), 1u);
    EXPECT_EQ(batch.data(0).size(), 3600u);
    // A reader cuts the 3600 bytes every 1000 to get 1000, 1000, 1000 and 600 back; only the last
    // piece may be shorter.
    EXPECT_EQ(batch.segment(0), 1000u);
}

}  // namespace
}  // namespace pelsar::link
