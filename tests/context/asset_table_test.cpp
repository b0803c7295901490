/*
 * Checks how the embedded files are found, decompressed and hashed. Most tests use the fixture
 * page's table and compare it with the build output on disk, so table and folder must come from
 * the same build. The last test reads the program's own table instead.
 */
#include "context/asset_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "context/security.h"

namespace pelsar::testing {
context::AssetTable page_assets();
}

using namespace pelsar;

namespace {

// A file that cannot be opened reads as an empty string, so it surfaces as a mismatch in the
// caller's comparison. Binary mode keeps the bytes as they are.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(PELSAR_SOURCE_DIR) + "/tests/shell/fixtures/page-dist/" + name,
                     std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(AssetTable, EveryFileDecompressesToItsBuildOutput) {
    const auto table = pelsar::testing::page_assets();
    ASSERT_EQ(table.size(), 6u);
    for (auto key : table.keys()) {
        const auto* file = table.find(key);
        ASSERT_NE(file, nullptr) << key;
        auto bytes = table.get(key);
        ASSERT_TRUE(bytes) << key;
        // Keys start with a slash and fixture names do not: "/index.html" is read from
        // "index.html".
        EXPECT_EQ(*bytes, read_fixture(std::string(key.substr(1)))) << key;
        EXPECT_EQ(bytes->size(), file->size) << key;
    }
}

TEST(AssetTable, KeysMatchExactlyAndCaseMatters) {
    const auto table = pelsar::testing::page_assets();
    EXPECT_TRUE(table.contains("/index.html"));
    // Each differs from the real key in one respect: case, the leading slash, a trailing slash or
    // the extension; the last is empty.
    for (const char* absent : {"/INDEX.HTML", "index.html", "/index.html/", "/index", ""}) {
        EXPECT_FALSE(table.contains(absent)) << absent;
        EXPECT_FALSE(table.get(absent)) << absent;
    }
}

TEST(AssetTable, ScriptHashesCoverTheBundleAndNothingInline) {
    const auto table = pelsar::testing::page_assets();
    const std::string expected = context::script_hash_source(read_fixture("chunk-7xqrrgax.js"));
    // Comparing with a one-element list also fails if a second script, such as an inline one, adds
    // a hash.
    ASSERT_EQ(table.global_script_hashes(), std::vector<std::string>{expected});
    // A SHA-256 digest is 32 bytes, or 44 base64 characters; "sha256-" adds 7 and the quotes 2,
    // which makes 53.
    EXPECT_EQ(expected.size(), 53u);
    EXPECT_TRUE(expected.starts_with("'sha256-") && expected.ends_with("'"));
    EXPECT_EQ(table.script_hashes_of("/index.html"), std::vector<std::string>{expected});
}

TEST(AssetTable, DamagedStreamIsAnErrorNotShortData) {
    static const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12};
    const context::EmbeddedFile damaged{"/x.js", garbage, 100};
    EXPECT_FALSE(context::AssetTable::decompress(damaged));

    // A good stream recorded with a wrong size fails too, either way.
    const auto table = pelsar::testing::page_assets();
    const auto* real = table.find("/index.html");
    ASSERT_NE(real, nullptr);
    // One byte less makes the stream yield more than recorded, one byte more makes it yield less.
    for (std::size_t size : {std::size_t(real->size - 1), std::size_t(real->size + 1)}) {
        const context::EmbeddedFile wrong{real->key, real->compressed, size};
        EXPECT_FALSE(context::AssetTable::decompress(wrong)) << size;
    }
}

// The program's own table: the page, its script and stylesheet, and the three icons rendered
// from one picture, which the page links.
TEST(AssetTable, TheWebUiShipsItsIconsAndLinksTheFavicon) {
    const auto table = context::embedded_assets();
    // The icon file's magic begins with a zero byte, so its view carries an explicit length; built
    // from the bare literal it would be empty and match everything.
    const struct {
        const char* key;
        std::string_view magic;
    } icons[] = {
        {"/favicon.ico", std::string_view("\x00\x00\x01\x00\x06\x00", 6)},
        {"/128x128.png", "\x89PNG"},
        {"/512x512.png", "\x89PNG"},
    };
    for (const auto& icon : icons) {
        const auto bytes = table.get(icon.key);
        ASSERT_TRUE(bytes) << icon.key;
        EXPECT_TRUE(bytes->starts_with(icon.magic)) << icon.key;
    }
    // PNG width and height stand big-endian at bytes 16 and 20 of the header chunk.
    const auto big = table.get("/512x512.png");
    ASSERT_TRUE(big && big->size() > 24);
    // Each four-byte group reads 2 x 256 = 512, first the width, then the height. The size check
    // above covers these bytes, 16 to 23.
    EXPECT_EQ(std::string_view(big->data() + 16, 8), std::string_view("\0\0\2\0\0\0\2\0", 8));
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find(R"(<link rel="icon" href="/favicon.ico" sizes="any" />)"),
              std::string::npos);
}
