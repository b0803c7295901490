/*
 * Checks that strict parsing refuses repeated member names and anything but whitespace after the
 * single value, and that ordered writing keeps members as inserted.
 */
#include "base/json.h"

#include <gtest/gtest.h>

using namespace pelsar;

TEST(Json, StrictReadingRefusesRepeatedMembersAtAnyDepth) {
    EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(json::parse_strict(R"([{"x":{"k":1,"k":1}}])"));
    // The same name in sibling objects is fine.
    EXPECT_TRUE(json::parse_strict(R"([{"k":1},{"k":2}])"));
}

TEST(Json, StrictReadingAllowsOnlyTrailingWhitespace) {
    EXPECT_TRUE(json::parse_strict("[] \n\t"));
    EXPECT_FALSE(json::parse_strict("[] x"));
    EXPECT_FALSE(json::parse_strict("[][]"));
    EXPECT_FALSE(json::parse_strict(""));
    // C3 announces a two-byte character, but the closing quote that follows is no continuation
    // byte.
    EXPECT_FALSE(json::parse_strict("[\"\xC3\"]"));  // invalid UTF-8 inside a string
}

TEST(Json, OrderedWritingKeepsInsertionOrderCompactly) {
    json::Ordered o;
    o["z"] = 1;
    o["a"] = "ç\n";
    o["m"] = nullptr;
    EXPECT_EQ(json::dump_compact(o), "{\"z\":1,\"a\":\"ç\\n\",\"m\":null}");
}
