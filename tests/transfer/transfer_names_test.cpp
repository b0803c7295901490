/*
 * Checks how names are made fit for a file system, how a free name is found in a folder, and how
 * JSON file offers are read. The first test runs a table through `sanitize_transfer_name` and then
 * measures a cut name with the suffix or number added to it. The second numbers names by
 * themselves and then against a real temporary folder, which it fills until no candidate is left.
 * The third feeds JSON text to `parse_offer_entry` and `parse_offer`, whose entries carry names
 * already cut down to their last path part.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "transfer_names.h"

using namespace pelsar::stream;

TEST(TransferNames, SanitizeTable) {
    // 250 bytes would fit a file name, so this row meets the other limit, 200 characters.
    const std::string long_name(250, 'a');
    // 200 two-byte characters are 400 bytes: the cut keeps 117 of them (234 bytes).
    std::string turkish;
    for (int i = 0; i < 200; ++i) turkish += "ş";
    // No value in `out` means that nothing usable is left of the name. The rows show that only the
    // part after the last slash or backslash counts, that trailing dots and spaces go, that device
    // names are matched in either case but COM10 is not one, and that a control or direction
    // character becomes one underscore however many bytes it has.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"..\\Reports/Q3:final?.pdf", "Q3_final_.pdf"},
        {"con.txt", "_con.txt"},
        {"LpT9", "_LpT9"},
        {"COM10", "COM10"},
        {"notes. . ..", "notes"},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"a/", std::nullopt},
        {long_name, std::string(200, 'a')},
        {"tab\there\x7f", "tab_here_"},
        {"fatura\u202Efdp.exe", "fatura_fdp.exe"},
        {"\u2066x\u2069\u061C\u200E\u200F", "_x____"},
        {"\xC2\x85line", "_line"},  // U+0085, a C1 control
        {turkish,
         [] {
             std::string s;
             // 234 bytes, the 15 of the staging suffix and the 6 of " (999)" add up to 255.
             for (int i = 0; i < 117; ++i) s += "ş";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_transfer_name(c.in), c.out) << c.in;
    }
    // Every name, with the staging suffix or a number, still fits a 255-byte file name.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";  // four-byte characters
    auto cut = sanitize_transfer_name("com1." + wide);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size() + std::string(".pelsar-aktarim").size(), 255u);
    EXPECT_LE(transfer_name_candidate(*cut, 999).size(), 255u);
    // The reserved name is recognised by the part before the first dot, and its underscore
    // survives the cut.
    EXPECT_EQ(cut->substr(0, 6), "_com1.");
}

TEST(TransferNames, CandidatesAndFreeNames) {
    // Number 1 is the name itself. Later numbers go before the last dot only, and a leading dot
    // does not start an extension.
    EXPECT_EQ(transfer_name_candidate("report.pdf", 1), "report.pdf");
    EXPECT_EQ(transfer_name_candidate("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(transfer_name_candidate("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(transfer_name_candidate(".profile", 2), ".profile (2)");
    EXPECT_EQ(transfer_name_candidate("README", 999), "README (999)");

    char templ[] = "/tmp/pelsar-names-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(templ);
    EXPECT_EQ(transfer_file_name(dir, "report.pdf"), dir / "report.pdf");
    std::ofstream(dir / "report.pdf") << "x";
    // A dangling link takes its name as well.
    std::filesystem::create_symlink(dir / "nowhere", dir / "report (2).pdf");
    EXPECT_EQ(transfer_file_name(dir, "report.pdf"), dir / "report (3).pdf");
    // With numbers 1 and 2 already taken, this uses up every candidate to 999, after which there
    // is no free name.
    for (int n = 3; n <= 999; ++n) std::ofstream(dir / transfer_name_candidate("report.pdf", n));
    EXPECT_EQ(transfer_file_name(dir, "report.pdf"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(TransferNames, OfferEntries) {
    auto entry = [](const char* text) {
        return parse_offer_entry(pelsar::json::Value::parse(text));
    };
    // The largest id, 2^32 - 1, and the largest size, exactly 2^32, are still accepted; an unknown
    // member is ignored.
    auto ok = entry(R"({"id":4294967295,"name":"a/b.txt","size":4294967296,"x":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, 4294967295u);
    EXPECT_EQ(ok->name, "b.txt");
    EXPECT_EQ(ok->size, 4294967296u);
    // In turn: an id one past 32 bits, negative and fractional, a size one byte over the limit, a
    // name with nothing usable in it, a name that is not text, no id, and an entry that is not an
    // object.
    for (const char* bad :
         {R"({"id":4294967296,"name":"a","size":1})", R"({"id":-1,"name":"a","size":1})",
          R"({"id":1.5,"name":"a","size":1})", R"({"id":1,"name":"a","size":4294967297})",
          R"({"id":1,"name":"...","size":1})", R"({"id":1,"name":7,"size":1})",
          R"({"name":"a","size":1})", R"([1])"}) {
        EXPECT_FALSE(entry(bad)) << bad;
    }

    // Invalid entries do not count towards the 50; the 51st valid one is dropped.
    std::string files = R"({"id":1,"name":"..","size":1},{"id":2},)";
    // Ids run from 10 to 60, so the last one kept is 59 and the entry with id 60 is dropped.
    for (int i = 0; i < 51; ++i) {
        files += R"({"id":)" + std::to_string(10 + i) + R"(,"name":"f)" + std::to_string(i) +
                 R"(","size":1})" + (i < 50 ? "," : "");
    }
    auto offer = parse_offer(R"({"files":[)" + files + "]}");
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->size(), 50u);
    EXPECT_EQ(offer->front().id, 10u);
    EXPECT_EQ(offer->back().id, 59u);
    // A `files` member that is not a list still gives an offer, an empty one, whereas text that
    // does not parse gives none.
    EXPECT_EQ(parse_offer(R"({"files":7})")->size(), 0u);
    EXPECT_FALSE(parse_offer("{"));
    EXPECT_FALSE(parse_offer(R"({"files":[],"files":[]})"));  // a member named twice
}
