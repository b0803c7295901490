#include <gtest/gtest.h>

#include "links/links.h"

namespace pelsar::links {
namespace {

TEST(LinkHost, DerivedFromTheMachineIdAlone) {
    struct Case {
        std::string machine;
        std::string host;
    };
    const Case cases[] = {
        {"abc", "127.187.120.23"},  // sha256 ba 78 16 …
        {"", "127.228.176.197"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_host_for(c.machine), c.host) << c.machine;
    EXPECT_NE(link_host_for("abc "), link_host_for("abc"));  // no trimming
    EXPECT_NE(link_host_for("ABC"), link_host_for("abc"));   // no case change
}

TEST(LinkHost, OuterOctetsAreNeverZeroOr255) {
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

}  // namespace
}  // namespace pelsar::links
