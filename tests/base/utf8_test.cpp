/*
 * Feeds whole, cut and malformed byte strings to the utf8 helpers and compares their exact output.
 * Offsets given to the boundary search count bytes, while the character count and the cut count
 * scalar values.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

using namespace pelsar;

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubsequence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA7", "\xC3\xA7"},                                  // ç
        {"a\xC3", "a\xEF\xBF\xBD"},                                // cut two-byte char
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // one U+FFFD for a prefix
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
        // Decoding leaves valid input untouched, so a row whose two strings are equal is also the
        // valid case; a new row needs no flag of its own.
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(utf8::trim(" \t\n 0 \r\n"), "0");
    EXPECT_EQ(utf8::trim("\xC2\xA0x\xE3\x80\x80"), "x");      // NBSP and ideographic space
    EXPECT_EQ(utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
    EXPECT_EQ(utf8::trim("   "), "");
    EXPECT_EQ(utf8::trim(""), "");
}

TEST(Utf8, CutsByScalarValueAndFindsBoundaries) {
    // In bytes: a at 0, ç at 1 to 2, the emoji at 3 to 6, z at 7, so eight bytes hold four scalar
    // values.
    const std::string text = "a\xC3\xA7\xF0\x9F\x98\x80z";  // a ç 😀 z
    EXPECT_EQ(utf8::char_count(text), 4u);
    EXPECT_EQ(utf8::take_chars(text, 2), "a\xC3\xA7");
    EXPECT_EQ(utf8::take_chars(text, 10), text);
    EXPECT_EQ(utf8::boundary_at_or_after(text, 2), 3u);  // inside ç
    EXPECT_EQ(utf8::boundary_at_or_after(text, 4), 7u);  // inside the emoji
    EXPECT_EQ(utf8::boundary_at_or_after(text, 99), text.size());
}
