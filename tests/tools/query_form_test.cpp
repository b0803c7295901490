// The fake host's own query reader, checked against the form rules it was written from.
#include "query_form.h"

#include <gtest/gtest.h>

using pelsar::fakehost::decode_query;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FakeHostQuery, ReadsPairsAsTheFormRulesSay) {
    const struct {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"&corever=1", {{"corever", "1"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"k&&=v", {{"k", ""}, {"", "v"}}},
        {"x=1=2", {{"x", "1=2"}}},
        {"devicename=Pelsar%20Desktop&plus=%2B&star=%2a",
         {{"devicename", "Pelsar Desktop"}, {"plus", "+"}, {"star", "*"}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},                 // broken escapes stay as they are
        {"u=%C3%A7%FF", {{"u", "\xc3\xa7\xef\xbf\xbd"}}},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(decode_query(c.query), c.pairs) << c.query;
}
