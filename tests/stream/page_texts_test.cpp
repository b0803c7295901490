// The page's copies of the stream failure texts it acts on, held to the native list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "stream/stream_error.h"

namespace pelsar::stream {
namespace {

// Every `export const NAME_TEXT = '...'` (or "...") of the page's bridge, by name.
std::map<std::string, std::string> page_texts() {
    std::ifstream in(PELSAR_SOURCE_DIR "/ui/src/native/bridge.ts");
    std::stringstream all;
    all << in.rdbuf();
    const std::string source = all.str();
    const std::regex constant(R"re(export const ([A-Z_]+_TEXT) = (['"])(.*?)\2;)re");
    std::map<std::string, std::string> found;
    for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it)
        found[(*it)[1]] = (*it)[3];
    return found;
}

TEST(PageTexts, EveryTextThePageComparesIsTheNativeOne) {
    const auto page = page_texts();
    ASSERT_FALSE(page.empty()) << "no text constants found in the page's bridge";
    std::map<std::string, std::string> native;
    for (const auto& entry : kStreamErrorTexts)
        if (!entry.page_name.empty()) native[std::string(entry.page_name)] = entry.text;
    EXPECT_EQ(page, native);
}

}  // namespace
}  // namespace pelsar::stream
