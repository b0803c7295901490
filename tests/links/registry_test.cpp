/*
 * Checks three parts of the link code: the loopback address derived from a machine id, the record
 * of targets that failed, and the table of prepared links keyed by lease. The first two are called
 * directly, with no setup. The registry tests use a fixture that sets the environment before a
 * link is prepared and closes what is left afterwards, because the table outlives a single test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "links/links.h"

namespace pelsar::links {
namespace {

TEST(LinkHost, DerivedFromTheMachineIdAlone) {
    struct Case {
        std::string machine;
        std::string host;
    };
    // The first three hash bytes become the last three octets. For "abc", 0xba is 186 and gives
    // 187, 0x78 is 120 and stays 120, 0x16 is 22 and gives 23: the outer two move up by one, which
    // keeps them off zero.
    const Case cases[] = {
        {"abc", "127.187.120.23"},  // sha256 ba 78 16 …
        {"", "127.228.176.197"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_host_for(c.machine), c.host) << c.machine;
    EXPECT_NE(link_host_for("abc "), link_host_for("abc"));  // no trimming
    EXPECT_NE(link_host_for("ABC"), link_host_for("abc"));   // no case change
}

TEST(LinkHost, OuterOctetsAreNeverZeroOr255) {
    // If a hash byte were used as it is, about one id in 128 would put 0 or 255 in a given octet,
    // so 4000 ids would show it.
    for (int i = 0; i < 4000; ++i) {
        const std::string host = link_host_for(std::to_string(i));
        unsigned a, b, c, d;
        ASSERT_EQ(std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        EXPECT_EQ(a, 127u);
        EXPECT_GE(b, 1u);
        EXPECT_LE(b, 254u);
        EXPECT_GE(d, 1u);
        EXPECT_LE(d, 254u);
    }
}

TEST(TargetFailures, AnswersForAddressesThatReportedSinceTheInstant) {
    const Instant at = std::chrono::steady_clock::now();
    record_target_failure("127.10.20.30", at);
    EXPECT_TRUE(target_failed_since("127.10.20.30", at));  // equal instants count
    EXPECT_TRUE(target_failed_since("127.10.20.30", at - std::chrono::seconds(1)));
    EXPECT_FALSE(target_failed_since("127.10.20.30", at + std::chrono::milliseconds(1)));
    EXPECT_FALSE(target_failed_since("127.10.20.31", at - std::chrono::seconds(1)));
    EXPECT_FALSE(target_failed_since("localhost", at - std::chrono::seconds(1)));
    EXPECT_FALSE(target_failed_since("", at - std::chrono::seconds(1)));

    record_target_failure("::1", at);
    EXPECT_TRUE(target_failed_since("0:0::1", at));  // the address, not its spelling
}

// Preparation stays on loopback and asks no STUN server.
class LinkRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PELSAR_LINK_STUN", "", 1);
        ::setenv("PELSAR_LINK_PROBE", "127.0.0.1", 1);
    }
    void TearDown() override { close_all_links(); }
};

TEST_F(LinkRegistry, PrepareKeepsOneSlotPerLeaseWithFreshSecrets) {
    auto first = prepare_link("lease-1");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->candidates.size(), 1u);
    EXPECT_NE(first->candidates[0].find("127.0.0.1"), std::string::npos);
    // The second call for a lease succeeds and brings a new fingerprint and ufrag, so an answer
    // built on the first ones no longer fits.
    auto again = prepare_link("lease-1");
    ASSERT_TRUE(again);
    EXPECT_NE(again->fingerprint, first->fingerprint);
    EXPECT_NE(again->ufrag, first->ufrag);
    EXPECT_TRUE(has_link("lease-1"));
    EXPECT_FALSE(has_link("Lease-1"));  // byte-wise keys
}

TEST_F(LinkRegistry, CloseForgetsTheLeaseAndReleasesItsSocket) {
    close_link("never-prepared");  // no error, nothing happens
    ASSERT_TRUE(prepare_link("a"));
    ASSERT_TRUE(prepare_link("b"));
    ASSERT_TRUE(prepare_link("c"));
    close_link("a");
    EXPECT_FALSE(has_link("a"));
    EXPECT_TRUE(has_link("b"));
    // F_GETFD fails with -1 on a number that is not open, so this counts open descriptors. It runs
    // after "a" is closed, leaving b and c.
    const int open_before = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    }();
    close_all_links();
    EXPECT_FALSE(has_link("b"));
    EXPECT_FALSE(has_link("c"));
    int open_after = 0;
    for (int fd = 0; fd < 1024; ++fd) open_after += ::fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(open_after, open_before - 2);  // the two sockets of b and c
    close_all_links();                       // harmless when there is none
}

}  // namespace
}  // namespace pelsar::links
