/*
 * Tests the STUN code from three sides: published sample messages are read, messages from the
 * writer are read back, and the Python library aioice reads the writer's output. The samples are
 * shared constants, so a test that needs damaged input changes a copy. Reading has two stages:
 * parse refuses a malformed layout, while the integrity and fingerprint checks are asked of the
 * parsed message afterwards. A message can therefore parse and still fail both checks. Telling
 * STUN from QUIC needs no parsing and is tested on bytes laid out by hand.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "link/stun.h"

namespace pelsar::link::stun {
namespace {

// Drops whatever is not a hex digit before pairing, so the spaces and the joins between string
// literals do not matter. "21 12" becomes the digits 2112 and then the bytes 0x21 and 0x12. A lone
// last digit would be left out without an error.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 5769, section 2: short-term credential samples.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
const auto kRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 10 53 54 55 4e"
        "20 74 65 73 74 20 63 6c 69 65 6e 74 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1"
        "51 26 3b 36 00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20 00 08 00 14 9a ea a7 0c"
        "bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2 80 28 00 04 e5 7a 3b cf");
const auto kIpv4Response =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74"
        "20 76 65 63 74 6f 72 20 00 20 00 08 00 01 a1 47 e1 12 a6 43 00 08 00 14 2b 91 f5 99"
        "fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7 80 28 00 04 c0 7d 4c 96");
// An IPv6 address is XORed with the cookie and the transaction id together, an IPv4 one with the
// cookie alone. This sample therefore also fails if the id is left out of the decoding.
const auto kIpv6Response =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74"
        "20 76 65 63 74 6f 72 20 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5"
        "be d2 b9 d9 00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");

// A copy reads its own bytes: it still answers the same once the original is gone.
TEST(Stun, ACopiedMessageKeepsItsAttributes) {
    // The two targets take different paths: copy is empty, so assigning to it copy-constructs a
    // Message, while assigned already holds another message, whose attributes the copy assignment
    // must replace.
    std::optional<Message> copy;
    std::optional<Message> assigned = parse(kIpv4Response).value();
    {
        Message original = parse(kRequest).value();
        copy = original;
        *assigned = original;
        // Without the zeroing, a copy still pointing into the original could pass by luck, since
        // freed memory may keep its old contents.
        std::fill(original.bytes.begin(), original.bytes.end(), 0);  // its storage, reused
    }
    // Pointers, so that the two objects themselves are checked and not fresh copies of them.
    for (const Message* m : {&*copy, &*assigned}) {
        EXPECT_EQ(m->username(), "evtj:h6vY");
        EXPECT_EQ(m->priority(), 0x6e0001ffu);
        EXPECT_TRUE(m->integrity_ok(kPassword));
        EXPECT_TRUE(m->fingerprint_ok());
    }
}

TEST(Stun, ReadsTheRfc5769Samples) {
    auto request = parse(kRequest);
    // Stops the test here on an error, because the lines below dereference the result.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->type, kBindingRequest);
    EXPECT_EQ(request->username(), "evtj:h6vY");
    EXPECT_EQ(request->priority(), 0x6e0001ffu);
    EXPECT_EQ(request->tie_breaker(kIceControlled), 0x932ff9b151263b36ull);
    EXPECT_TRUE(request->integrity_ok(kPassword));
    EXPECT_TRUE(request->fingerprint_ok());
    // STUN lets a reader ignore unknown attributes from 0x8000 up, so only unknown ones below that
    // count as required.
    EXPECT_TRUE(request->unknown_required().empty());

    struct Case {
        const std::vector<std::uint8_t>* bytes;
        const char* mapped;
    };
    for (const Case& c : {Case{&kIpv4Response, "192.0.2.1:32853"},
                          Case{&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        auto m = parse(*c.bytes);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->type, kBindingSuccess);
        EXPECT_TRUE(m->integrity_ok(kPassword)) << c.mapped;
        EXPECT_TRUE(m->fingerprint_ok()) << c.mapped;
        ASSERT_TRUE(m->xor_mapped_address()) << c.mapped;
        EXPECT_EQ(m->xor_mapped_address()->to_string(), c.mapped);
    }
}

TEST(Stun, OneChangedByteFailsTheChecks) {
    // The offsets lie past the type, length and cookie in the first 8 bytes and hit no attribute
    // header, so parse still succeeds and only the checks can notice the change. Offset 8 is the
    // first byte of the transaction id.
    for (std::size_t at : {std::size_t(8), std::size_t(30), std::size_t(53), std::size_t(70)}) {
        auto bytes = kRequest;
        bytes[at] ^= 0x01;
        auto m = parse(bytes);
        ASSERT_TRUE(m) << at;
        EXPECT_FALSE(m->integrity_ok(kPassword)) << at;
        EXPECT_FALSE(m->fingerprint_ok()) << at;
    }
    // Only the case of the last letter differs from kPassword.
    EXPECT_FALSE(parse(kRequest)->integrity_ok("VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(Stun, MalformedInputIsAnError) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Bytes 22 and 23 are the first attribute's length, high byte first. Its value starts at 24,
    // so 64 bytes would end at 88, beyond the 80 bytes of the datagram.
    auto overrun = kIpv4Response;
    overrun[22] = 0x00;
    overrun[23] = 0x40;  // SOFTWARE claims 64 bytes
    // 0x38 is 56, and with the 20-byte header that makes 76 of the 80 bytes. It is still a
    // multiple of four, so alignment alone cannot be the reason for refusing it.
    auto short_length = kIpv4Response;
    short_length[3] = 0x38;
    auto no_cookie = kIpv4Response;
    no_cookie[4] = 0;
    // The four bytes appended are an attribute header with an empty value. The message length
    // grows by the same 4, so the sizes agree and the attribute's place is what is wrong.
    auto after_integrity = Writer(kBindingRequest, TransactionId{}).finish("k", false);
    after_integrity.insert(after_integrity.end(), {0x00, 0x06, 0x00, 0x00});
    after_integrity[3] += 4;
    const Case cases[] = {
        {"empty", {}},
        {"header only part", std::vector<std::uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
        {"attribute runs past the end", overrun},
        {"length shorter than datagram", short_length},
        {"no magic cookie", no_cookie},
        {"truncated attribute header",
         std::vector<std::uint8_t>(kRequest.begin(), kRequest.begin() + 22)},
        {"attribute after integrity", after_integrity},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.name;
}

TEST(Stun, TellsStunFromQuicOnOneSocket) {
    std::vector<std::uint8_t> d(20, 0);
    d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
    EXPECT_TRUE(looks_like_stun(d));
    d[0] = 1;
    EXPECT_TRUE(looks_like_stun(d));
    d[0] = 2;  // the cookie in place, but the first byte says QUIC
    EXPECT_FALSE(looks_like_stun(d));
    d[0] = 0;
    // Byte 0 goes back to 0 first, so that the size is the only thing wrong: 19 bytes, one less
    // than a STUN header. The next step likewise spoils only the cookie.
    EXPECT_FALSE(looks_like_stun(std::span(d).first(19)));
    d[7] = 0x43;
    EXPECT_FALSE(looks_like_stun(d));
}

TEST(Stun, WritesWhatItReadsBack) {
    const auto id = random_transaction();
    const SocketAddress v6{*IpAddress::parse("2001:db8::7"), 4242};
    // The 3-byte value needs a byte of padding, or whatever follows it would be read from the
    // wrong offset. finish comes last because integrity and fingerprint cover the attributes
    // before them.
    auto bytes = Writer(kBindingError, id)
                     .add_error(487, "Role Conflict")
                     .add_xor_address(kXorMappedAddress, v6)
                     .add_u64(kIceControlling, 77)
                     .add_flag(kUseCandidate)
                     .add(0x7777, std::vector<std::uint8_t>{1, 2, 3})
                     .finish("secret", true);
    auto m = parse(bytes);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->transaction, id);
    EXPECT_EQ(m->error_code(), 487);
    EXPECT_EQ(m->xor_mapped_address(), v6);
    EXPECT_EQ(m->tie_breaker(kIceControlling), 77u);
    EXPECT_TRUE(m->has(kUseCandidate));
    // 0x7777 is below 0x8000, so a reader that does not know it must report it.
    EXPECT_EQ(m->unknown_required(), std::vector<std::uint16_t>{0x7777});
    EXPECT_TRUE(m->integrity_ok("secret"));
    EXPECT_TRUE(m->fingerprint_ok());
}

TEST(Stun, AnotherImplementationReadsOurMessages) {
    if (std::system("/usr/bin/python3 -c 'import aioice.stun' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aioice missing";
    TransactionId id{};
    // A fixed id, 0, 7, 14 and so on up to 77, gives the same files on every run.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7);
    const SocketAddress source{IpAddress::v4(198, 51, 100, 4), 5555};
    const auto bytes = Writer(kBindingSuccess, id)
                           .add_xor_address(kXorMappedAddress, source)
                           .finish("aioice-key", true);
    const auto request = Writer(kBindingRequest, id)
                             .add_text(kUsername, "remote:local")
                             .add_u32(kPriority, 1845501695)
                             .add_u64(kIceControlling, 12345)
                             .add_flag(kUseCandidate)
                             .finish("aioice-key", true);
    const std::string dir = ::testing::TempDir();
    for (auto [name, data] :
         {std::pair{"answer.bin", &bytes}, std::pair{"request.bin", &request}}) {
        // The stream is a temporary, closed and flushed at the end of the statement, so the file
        // is complete before Python opens it.
        std::ofstream(dir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()),
                   static_cast<std::streamsize>(data->size()));
    }
    const std::string script = dir + "check.py";
    // A failed assert or an uncaught exception ends Python with a nonzero status, and accepting
    // the wrong key exits with 3. Status 0 therefore means that every field matched and the wrong
    // key was refused.
    std::ofstream(script) << R"(import sys
from aioice import stun
d = sys.argv[1]
a = stun.parse_message(open(d + 'answer.bin', 'rb').read(), integrity_key=b'aioice-key')
assert a.attributes['XOR-MAPPED-ADDRESS'] == ('198.51.100.4', 5555), a.attributes
r = stun.parse_message(open(d + 'request.bin', 'rb').read(), integrity_key=b'aioice-key')
assert r.attributes['USERNAME'] == 'remote:local'
assert r.attributes['PRIORITY'] == 1845501695
assert r.attributes['ICE-CONTROLLING'] == 12345
assert 'USE-CANDIDATE' in r.attributes
try:
    stun.parse_message(open(d + 'request.bin', 'rb').read(), integrity_key=b'other')
    sys.exit(3)
except ValueError:
    pass
print('ok')
)";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script + " " + dir).c_str()), 0);
}

}  // namespace
}  // namespace pelsar::link::stun
