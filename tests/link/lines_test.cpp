// Candidate lines and the offer's JSON form.
#include <gtest/gtest.h>

#include "link/candidate.h"
#include "link/offer.h"

namespace pelsar::link {
namespace {

// Compares whole lines, so field order, spacing and the optional tail are all pinned. The
// component and transport are not set here, yet must come out as 1 and udp.
TEST(CandidateLine, WritesTheOfferShape) {
    Candidate host;
    host.foundation = "1234";
    host.priority = 2130706431;
    host.address = *SocketAddress::parse("192.168.1.20:50000");
    EXPECT_EQ(write_candidate_line(host),
              "candidate:1234 1 udp 2130706431 192.168.1.20 50000 typ host");
    // The copy keeps foundation and priority, so what changes in the second line comes from the
    // fields set below.
    Candidate srflx = host;
    srflx.type = CandidateType::ServerReflexive;
    // Brackets are needed in the address:port text to tell the port from the IPv6 groups. The
    // candidate line has a separate port field, so there the address appears bare.
    srflx.address = *SocketAddress::parse("[2001:db8::1]:40000");
    srflx.related = *SocketAddress::parse("192.168.1.20:50000");
    srflx.ufrag = "abcd";
    EXPECT_EQ(write_candidate_line(srflx),
              "candidate:1234 1 udp 2130706431 2001:db8::1 40000 typ srflx raddr 192.168.1.20 "
              "rport 50000 ufrag abcd");
    // Reading the line back checks that the parser accepts the bare IPv6 form and restores the
    // related address from its separate raddr and rport fields.
    auto back = parse_candidate_line(write_candidate_line(srflx));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->address, srflx.address);
    EXPECT_EQ(back->related, srflx.related);
    EXPECT_EQ(back->ufrag, "abcd");
}

// Accepted lines show the tolerance needed: any letter case for the transport, unknown key and
// value pairs at the end, and no raddr on a reflexive candidate. Refused ones include TCP, a
// leading "a=", a host name instead of an address, port 70000 (above 65535), component 0, a
// negative priority, and a raddr lacking its value or its rport.
TEST(CandidateLine, ReadsWhatPeersWriteAndRefusesTheRest) {
    struct Case {
        const char* line;
        bool ok;
        // Defaults to Host so that host lines and refused lines can leave it out; for refused
        // lines it is not looked at.
        CandidateType type = CandidateType::Host;
    };
    const Case cases[] = {
        {"candidate:1 1 UDP 2013266431 10.0.0.1 4000 typ host", true},
        {"candidate:1 1 Udp 2013266431 fe80::1 4000 typ host generation 0 network-id 1", true},
        {"candidate:2 1 udp 1677724415 203.0.113.5 5000 typ srflx raddr 10.0.0.1 rport 4000", true,
         CandidateType::ServerReflexive},
        {"candidate:3 1 udp 1845501695 203.0.113.6 5001 typ prflx", true,
         CandidateType::PeerReflexive},
        {"candidate:4 1 udp 16777215 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0", true,
         CandidateType::Relay},
        {"candidate:1 1 tcp 2013266431 10.0.0.1 4000 typ host tcptype passive", false},
        {"a=candidate:1 1 udp 2013266431 10.0.0.1 4000 typ host", false},
        {"candidate:1 1 udp 2013266431 example.local 4000 typ host", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 70000 typ host", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 4000 type host", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 4000 typ bogus", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 4000", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 4000 typ host raddr", false},
        {"candidate:1 1 udp 2013266431 10.0.0.1 4000 typ srflx raddr 10.0.0.2", false},
        {"candidate:1 0 udp 2013266431 10.0.0.1 4000 typ host", false},
        {"candidate:1 1 udp -5 10.0.0.1 4000 typ host", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_candidate_line(c.line);
        EXPECT_EQ(r.has_value(), c.ok) << c.line;
        if (r && c.ok) {
            EXPECT_EQ(r->type, c.type) << c.line;
        } else if (!r) {
            // A refusal must explain itself, though the wording is left open here.
            EXPECT_FALSE(r.error().empty()) << c.line;
        }
    }
}

// Compares the serialized text, not a parsed object, because a parsed comparison would not notice
// a change in key order or spacing.
TEST(Offer, WritesTheKeysInOrder) {
    const Offer offer{"uf", "pw", {"candidate:a", "candidate:b"}, "ff"};
    EXPECT_EQ(
        json::dump_compact(offer_to_json(offer)),
        R"({"ufrag":"uf","pass":"pw","candidates":["candidate:a","candidate:b"],"fingerprint":"ff"})");
}

// An object may list its keys in any order and carry unknown ones, while an array is read by
// position and must have exactly four elements. An empty candidate list is valid. Error texts are
// compared word for word, so rewording a message breaks this test.
TEST(Offer, ReadsObjectsAndArraysAndNamesWhatIsWrong) {
    struct Case {
        const char* json;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"ufrag":"u","pass":"p","candidates":["c"],"fingerprint":"f"})", ""},
        {R"({"fingerprint":"f","candidates":["c"],"pass":"p","ufrag":"u"})", ""},
        {R"({"ufrag":"u","pass":"p","candidates":[],"fingerprint":"f","extra":1})", ""},
        {R"(["u","p",["c"],"f"])", ""},
        {R"({"ufrag":"u","pass":"p","candidates":[]})", "missing field `fingerprint`"},
        {R"({"ufrag":5,"pass":"p","candidates":[],"fingerprint":"f"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"ufrag":"u","pass":"p","candidates":"c","fingerprint":"f"})",
         "invalid type: string \"c\", expected a sequence"},
        {R"({"ufrag":"u","pass":"p","candidates":[1],"fingerprint":"f"})",
         "invalid type: integer `1`, expected a string"},
        {R"(["u","p",["c"]])", "invalid length 3, expected struct Offer with 4 elements"},
        {R"(["u","p",["c"],"f","x"])", "invalid length 5, expected struct Offer with 4 elements"},
        {"7", "invalid type: integer `7`, expected struct Offer"},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each case must be valid JSON; only the
        // shape of the offer may be wrong.
        auto offer = offer_from_json(*json::parse_strict(c.json));
        if (std::string_view(c.error).empty()) {
            // Must stop on failure, since the lines after it dereference the offer.
            ASSERT_TRUE(offer) << c.json << ": " << offer.error();
            EXPECT_EQ(offer->ufrag, "u");
            EXPECT_EQ(offer->fingerprint, "f");
        } else {
            ASSERT_FALSE(offer) << c.json;
            EXPECT_EQ(offer.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace pelsar::link
