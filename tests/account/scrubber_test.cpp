/*
 * Runs the text scrubber over whole strings and compares the exact result: addresses, home folder
 * names and IP numbers give way to placeholders, and the rest is copied unchanged. Two further
 * tests cover broken UTF-8 and the amount of work done on long repetitive input.
 */
#include "account/scrubber.h"

#include <gtest/gtest.h>
#include <string>

#include "base/utf8.h"

using pelsar::account::scrub_private_text;

namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(Scrubber, EdgeCaseTable) {
    const Case cases[] = {
        // web addresses
        {"(bkz. https://example.com/a?b=1)", "(bkz. <url>)"},
        {"adres https://pelsar.app/x.", "adres <url>"},
        {"http:example.com kaldı", "http:example.com kaldı"},
        {"a+b-c.d://x y", "<url> y"},
        {"<https://a.b/c> 'ftp://x' \"ws://q\" [git://r]", "<<url>> '<url>' \"<url>\" [<url>]"},
        {"https://a.b\xC2\xA0son", "<url>\xC2\xA0son"},  // no-break space ends it
        {"http://", "<url>"},
        {"xhttps://a", "<url>"},
        // home folders
        {"C:\\Users\\Ayşe\\AppData\\x", "C:\\Users\\…\\AppData\\x"},
        {"c:\\users\\bob\\x", "c:\\users\\…\\x"},
        {"C:\\users\\bob\\x", "C:\\users\\bob\\x"},
        {"/home/mehmet/.config/p", "/home/…/.config/p"},
        {"/home/ali veli/x", "/home/… veli/x"},
        {"/home/", "/home/…"},
        {"/home/şule\xE3\x80\x80kaldı", "/home/…\xE3\x80\x80kaldı"},  // ideographic space
        {"/homeless/x", "/homeless/x"},
        // IPv4
        {"10.0.0.1:8080", "<ip>:8080"},
        {"v1.2.3.4", "v1.2.3.4"},
        {"1.2.3.4.5", "1.<ip>"},
        {"1.2.3.4567", "1.2.3.4567"},
        {"999.999.999.999", "<ip>"},
        {"sürüm 1.2.3.4.", "sürüm <ip>."},
        {"1.2.3", "1.2.3"},
        // IPv6 and lookalikes
        {"fe80::1/64 up", "<ip> up"},
        {"2001:db8:0:1", "<ip>"},
        {"12:34:56", "12:34:56"},
        {"::", "::"},
        {"::1", "<ip>"},
        {":::", ":::"},
        {"00:1a:2b:3c:4d:5e", "<ip>"},
        {"[2001:db8::1]:443", "[<ip>]:443"},
        {"xab::1", "xab::1"},
        // the rest is copied as it stands
        {"Bağlantı kuruldu, çıkış yapılıyor.\r\n\tSon.",
         "Bağlantı kuruldu, çıkış yapılıyor.\r\n\tSon."},
        {"", ""},
        {"GET https://api.pelsar.app/v1 from 192.168.1.20 for /home/ayse/x",
         "GET <url> from <ip> for /home/…/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_private_text(c.input), c.expected) << c.input;
}

TEST(Scrubber, InvalidUtf8BecomesReplacementCharacters) {
    // Three broken places give three replacement characters: the stray FF, the C3 with no second
    // byte, and the cut-off pair E2 82, which counts as one.
    const std::string out = scrub_private_text("a\xFF b\xC3 https://x \xE2\x82");
    EXPECT_TRUE(pelsar::utf8::is_valid(out));
    EXPECT_EQ(out, "a\xEF\xBF\xBD b\xEF\xBF\xBD <url> \xEF\xBF\xBD");
}

// The scans must look at each byte a bounded number of times: inputs that make a rescanning
// scrubber quadratic.
TEST(Scrubber, WorkStaysLinearOnAdversarialInput) {
    constexpr std::size_t n = 20'000;
    auto repeat = [](std::string_view unit) {
        // Whole units are added, so the result can be slightly longer than n; the limit below
        // therefore uses the real size.
        std::string s;
        while (s.size() < n) s += unit;
        return s;
    };
    const std::string inputs[] = {
        repeat(":"),          repeat("a"),        repeat("ab+-.c"), repeat("1.1."),
        repeat("a:"),         repeat("1:2 "),     repeat("/home/"), repeat("http:/"),
        repeat("0123456789"), repeat("f:f:f::/"), repeat("C:\\"),   repeat("1.2.3.4."),
    };
    for (const std::string& input : inputs) {
        std::size_t examined = 0;
        const std::string out = scrub_private_text(input, &examined);
        // Counts bytes looked at instead of time, so a slow machine cannot fail it. For 20,000
        // bytes the limit is 160,000, while a quadratic scan would need about 400 million.
        EXPECT_LE(examined, 8 * input.size()) << input.substr(0, 12);
        EXPECT_TRUE(pelsar::utf8::is_valid(out));
    }
}

}  // namespace
