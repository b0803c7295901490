// What the link puts on the wire, decoded by tshark with the TLS key log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(LinkWire, TsharkDecodesQuicV1WithTheLinksAlpnCertificatesAndHeaders) {
    if (std::system("command -v tshark >/dev/null && tshark -D 2>/dev/null | grep -q Loopback") !=
        0)
        GTEST_SKIP() << "tshark cannot capture on loopback here";
    const std::string command = std::string(PELSAR_SOURCE_DIR) + "/tests/link/wire_capture.sh " +
                                PELSAR_BINARY_DIR + "/tools/link-peer/link-peer " +
                                ::testing::TempDir() + "wire-" + std::to_string(::getpid()) +
                                " 127.93." + std::to_string(::getpid() % 250 + 1);
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("0x00000001"), std::string::npos) << out;      // QUIC v1
    EXPECT_NE(out.find("pelsar-link/0"), std::string::npos) << out;   // ALPN
    EXPECT_NE(out.find("0x0304"), std::string::npos) << out;          // TLS 1.3
    EXPECT_NE(out.find("certificates 2"), std::string::npos) << out;  // one from each side
    // The stream starts with 48010; the data follows, in the same packet or a later one.
    EXPECT_NE(out.find("|bb8a"), std::string::npos) << out;
    EXPECT_NE(out.find("5254535044415441|"), std::string::npos) << out;
    EXPECT_NE(out.find("datagram header seen"), std::string::npos) << out;  // 47998, flow 0
}

}  // namespace
