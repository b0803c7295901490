/*
 * Runs the link-peer tool as a child process and judges it from outside, by exit status, standard
 * output and standard error. A helper captures all three for each run, and the tests then parse
 * the output as JSON or look for text in the log.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.h"

namespace {

struct PeerRun {
    // The raw wait status from pclose, not an exit code; zero means a normal exit with code 0.
    int status;
    std::string out;
    std::string err;
};

PeerRun link_peer(const std::string& args) {
    // One file per run: the tests of this program run in parallel processes.
    static int runs = 0;
    const std::string err_path = ::testing::TempDir() + "link-peer-" + std::to_string(::getpid()) +
                                 "-" + std::to_string(runs++) + ".err";
    // The command goes through a shell, so `args` is split and interpreted there. popen captures
    // only standard output, hence the file for standard error.
    const std::string command =
        std::string(PELSAR_BINARY_DIR) + "/tools/link-peer/link-peer " + args + " 2>" + err_path;
    PeerRun r{};
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = ::pclose(p);
    FILE* e = std::fopen(err_path.c_str(), "r");
    while (std::size_t n = std::fread(buf, 1, sizeof buf, e)) r.err.append(buf, n);
    std::fclose(e);
    std::remove(err_path.c_str());
    return r;
}

TEST(LinkPeer, PrepareWithoutStunPrintsTheOfferAndTheLogLine) {
    const PeerRun a = link_peer("prepare --local-ip 127.0.0.1");
    const PeerRun b = link_peer("prepare --local-ip 127.0.0.1 --role client");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.err.find("STUN yanıtı yok (yalnız yerel aday)"), std::string::npos) << a.err;
    // Exactly one newline: the offer is a single line and no log text is mixed into it.
    ASSERT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 1);
    auto offer_a = pelsar::json::parse_strict(a.out);
    auto offer_b = pelsar::json::parse_strict(b.out);
    ASSERT_TRUE(offer_a && offer_b) << a.out;
    EXPECT_EQ((*offer_a)["candidates"].size(), 1u);
    // Each run must create its own identity, so none of these may repeat.
    for (const char* key : {"ufrag", "pass", "fingerprint"})
        EXPECT_NE((*offer_a)[key], (*offer_b)[key]) << key;
}

TEST(LinkPeer, BadArgumentsFail) {
    EXPECT_NE(link_peer("prepare --local-ip nowhere").status, 0);
    const PeerRun r = link_peer("prepare --local-ip 192.0.2.1");  // not an address of this machine
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
