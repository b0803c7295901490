/*
 * Checks the host module's text encoders and parsers: query strings, decimal numbers, hex, UUIDs
 * and MAC addresses. Expected results are literal texts, so a change of format shows up as a
 * failed comparison. The serialize helper sends its pairs through append_query_pair into a fresh
 * Query, while the other tests call the functions directly. Refusals appear as an empty result, as
 * an error with a kind and nested hex details, or as the exit of the process.
 */
#include "query.h"

#include <gtest/gtest.h>

using namespace tessaline::host;

namespace {

std::string serialize(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    Query q;
    for (const auto& [k, v] : pairs) append_query_pair(q, k, v);
    return q.text();
}

}  // namespace

TEST(QueryWriter, PercentEncodesAllButUnreservedBytes) {
    struct Case {
        const char* value;
        const char* written;
    };
    // A space is written as %20, so a plus sign in the value has to become %2B. The last row holds
    // one character but two UTF-8 bytes, C3 BC, and each byte is escaped separately.
    const Case cases[] = {
        {"Pelsar Desktop", "devicename=Pelsar%20Desktop"},
        {"a~b-c._", "devicename=a~b-c._"},
        {"x*y+z", "devicename=x%2Ay%2Bz"},
        {"", "devicename="},
        {"&=%?/", "devicename=%26%3D%25%3F%2F"},
        {"ü", "devicename=%C3%BC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialize({{"devicename", c.value}}), c.written) << c.value;
}

TEST(QueryWriter, OnlyLaterPairsGetAnAmpersand) {
    EXPECT_EQ(serialize({{"a", "1"}, {"b", "2"}, {"c", "3"}}), "a=1&b=2&c=3");
    // The text already ends in "?" here, yet the first pair still gets no ampersand. The separator
    // therefore can't depend on the text being empty, only on whether a pair was appended before.
    Query after_path("/serverinfo?");
    after_path.append_pair("uniqueid", "0123");
    after_path.append_pair("uuid", "x");
    EXPECT_EQ(after_path.text(), "/serverinfo?uniqueid=0123&uuid=x");
}

TEST(QueryReader, ReadsFormPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // An empty segment between ampersands yields no pair, so the leading "&" is harmless.
    EXPECT_EQ(parse_form_pairs("&corever=1"), (Pairs{{"corever", "1"}}));
    EXPECT_EQ(parse_form_pairs(""), Pairs{});
    // The reader turns "+" into a space, although the writer above never produces that form.
    EXPECT_EQ(parse_form_pairs("a+b=c%20d"), (Pairs{{"a b", "c d"}}));
    // A segment splits at its first "=", so "x=1=2" gives the value "1=2", and malformed escapes
    // such as "%zz" stay as literal text.
    EXPECT_EQ(parse_form_pairs("k&&x=1=2&%zz=%"), (Pairs{{"k", ""}, {"x", "1=2"}, {"%zz", "%"}}));
    // A lone FF byte is not valid UTF-8 and is read as U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(parse_form_pairs("bad=%FF"), (Pairs{{"bad", "\xEF\xBF\xBD"}}));
}

TEST(NumberWriters, WriteFullRangeIntoElevenBytes) {
    NumberBuffer buffer;
    // Written as a subtraction because 2147483648 doesn't fit an int before the minus is applied.
    // With its sign this value takes eleven characters, the longest a 32-bit number can need.
    EXPECT_EQ(format_i32(-2147483647 - 1, buffer), "-2147483648");
    EXPECT_EQ(format_i32(0, buffer), "0");
    EXPECT_EQ(format_u32(4294967295u, buffer), "4294967295");
    EXPECT_EQ(format_u32(7, buffer), "7");
}

TEST(HexWriter, LowerCaseWithLeadingZeros) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0x10};
    EXPECT_EQ(hex_lower(bytes), "000fab10");
    std::array<char, 8> out;
    // The output must hold exactly two characters for each input byte, here eight for four. No
    // terminator fits, so the string is built from pointer and size.
    hex_lower(bytes, out);
    EXPECT_EQ(std::string(out.data(), out.size()), "000fab10");
}

TEST(HexWriterDeathTest, RefusesABufferOfAnotherLength) {
    const std::uint8_t bytes[] = {1, 2};
    std::array<char, 3> out;
    // Two bytes need four characters and the array has three. The call must end the process with
    // code 101 and print "twice" to stderr.
    EXPECT_EXIT(hex_lower(bytes, out), testing::ExitedWithCode(101), "twice");
}

TEST(Uuid, Version4WithRfcVariantAndParsedInEveryForm) {
    const Uuid a = uuid_v4();
    const std::string text = uuid_to_string(a);
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit. The
    // variant's top bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_NE(uuid_to_string(uuid_v4()), text);

    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"};
    for (const char* form : forms) {
        auto parsed = parse_uuid(form);
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(uuid_to_string(*parsed), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
    // In order: empty, one digit short, a wrong separator, a non-hex digit, and an opening brace
    // without its partner.
    for (const char* bad :
         {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
          "g7e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_FALSE(parse_uuid(bad)) << bad;
    }
}

TEST(MacAddress, ParsesEitherCaseAndWritesLowerCase) {
    auto mac = mac_parse("00:1A:2b:3C:4d:5E");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac_to_string(*mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(mac_debug(*mac), "MacAddress(00:1a:2b:3c:4d:5e)");
}

TEST(MacAddress, RefusesBadTextsWithTheFirstFailure) {
    using K = HexError::Kind;
    struct Case {
        const char* text;
        ParseMacError::Kind kind;
        K hex;
        std::size_t index;
    };
    // Pieces are checked from the left before their number is, so "0:11" reports its odd first
    // piece and not TooShort. The index counts within the piece: the "g" of "1g" is at 1. An empty
    // text is one piece of length zero, which is even, hence InvalidLength.
    const Case cases[] = {
        {"00:11:22:33:44", ParseMacError::Kind::TooShort, K::OddLength, 0},
        {"00:11:22:33:44:55:66", ParseMacError::Kind::Hex, K::OddLength, 0},  // sixth piece "55:66"
        {"0:11:22:33:44:55", ParseMacError::Kind::Hex, K::OddLength, 0},
        {"00:11:22:33:44:555", ParseMacError::Kind::Hex, K::OddLength, 0},
        {"00:11:2222:33:44:55", ParseMacError::Kind::Hex, K::InvalidLength, 0},
        {"00:1g:22:33:44:55", ParseMacError::Kind::Hex, K::InvalidCharacter, 1},
        {"0:11", ParseMacError::Kind::Hex, K::OddLength,
         0},  // a bad early piece wins over missing ones
        {"", ParseMacError::Kind::Hex, K::InvalidLength, 0},
    };
    for (const auto& c : cases) {
        auto mac = mac_parse(c.text);
        ASSERT_FALSE(mac) << c.text;
        EXPECT_EQ(mac.error().kind, c.kind) << c.text;
        if (c.kind == ParseMacError::Kind::Hex) {
            EXPECT_EQ(mac.error().hex.kind, c.hex) << c.text;
            EXPECT_EQ(mac.error().hex.index, c.index) << c.text;
            EXPECT_EQ(mac.error().message().substr(0, 5), "hex: ");
        } else {
            EXPECT_EQ(mac.error().message(), "the mac address is too short");
            EXPECT_EQ(mac.error().debug(), "TooShort");
        }
    }
}
