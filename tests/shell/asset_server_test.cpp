/*
 * Checks how a page address becomes a response: the address is reduced to a path, the path picks
 * an asset or falls back to the index page, and the content type is worked out from the path and
 * the bytes. The first two tests drive serve_asset as a whole, with a filled table and with an
 * empty one. The last two call the path and content type steps alone, so a failure there points at
 * the step at fault. The cases are plain tables and share no state.
 */
#include "shell/asset_server.h"

#include <gtest/gtest.h>

#include "context/app_context.h"

namespace pelsar::testing {
context::AssetTable page_assets();
}

using namespace pelsar;
using shell::serve_asset;

namespace {

// One request and what must come back; file differs from the address when the index page stands
// in.
struct Served {
    const char* uri;
    const char* file;  // the key whose bytes come back
    const char* content_type;
    bool policy;  // Content-Security-Policy present
};

}  // namespace

TEST(AssetServer, LookupTable) {
    const auto table = pelsar::testing::page_assets();
    const auto security = context::make_security_config("api.pelsar.app");
    // Unknown paths such as machines/abc get the index page, so the page's own routes survive a
    // reload. For missing.js the body is the index page while the type still follows the requested
    // suffix, and the policy is present because it goes with the page, not with the type.
    const Served cases[] = {
        {"pelsar://localhost/", "/index.html", "text/html", true},
        {"pelsar://localhost", "/index.html", "text/html", true},
        {"pelsar://localhost/index", "/index.html", "text/html", true},
        {"pelsar://localhost/index%2Ehtml", "/index.html", "text/html", true},
        {"pelsar://localhost/machines/abc", "/index.html", "text/html", true},
        {"pelsar://localhost/machines/abc/", "/index.html", "text/html", true},
        {"pelsar://localhost/INDEX.HTML", "/index.html", "text/html", true},
        {"pelsar://localhost/missing.js", "/index.html", "text/javascript", true},
        {"pelsar://localhost/chunk-7xqrrgax.js?v=1#top", "/chunk-7xqrrgax.js", "text/javascript",
         false},
        {"pelsar://localhost/chunk-8yb0vbxv.css", "/chunk-8yb0vbxv.css", "text/css", false},
        {"pelsar://localhost/128x128-mf76hnw1.png", "/128x128-mf76hnw1.png", "image/png", false},
        {"pelsar://localhost/512x512-jtcnxhzk.png", "/512x512-jtcnxhzk.png", "image/png", false},
        {"pelsar://localhost/favicon-snsk50t7.ico", "/favicon-snsk50t7.ico",
         "image/vnd.microsoft.icon", false},
        {"pelsar://localhost/%ZZ", "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto r = serve_asset(table, security.csp, c.uri);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, *table.get(c.file));
        EXPECT_EQ(r.content_type, c.content_type);
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "pelsar://localhost");
        const std::string* csp = r.header("Content-Security-Policy");
        // An ASSERT here ends the whole test, so later rows are not tried after a mismatch.
        ASSERT_EQ(csp != nullptr, c.policy);
        if (csp) {
            const std::string hash = table.global_script_hashes().at(0);
            // The hash directly after 'self' and the semicolon behind it prove that script-src
            // admits nothing else.
            EXPECT_NE(csp->find("script-src 'self' " + hash + ";"), std::string::npos) << *csp;
            EXPECT_NE(csp->find("object-src 'none'"), std::string::npos);
            EXPECT_NE(csp->find("form-action 'none'"), std::string::npos);
        }
    }
}

TEST(AssetServer, NoPageAtAllIsA500WithThePath) {
    const auto security = context::make_security_config("api.pelsar.app");
    // The path in the message is the cleaned one: the leading slash goes, %20 becomes a space and
    // ?x is cut, which leaves "a b".
    const auto r = serve_asset(context::AssetTable(), security.csp, "pelsar://localhost/a%20b?x");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: a b");
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    // The error carries the origin header but no policy.
    EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
}

TEST(AssetServer, RequestPath) {
    struct Case {
        const char* uri;
        const char* path;
    };
    // An empty path becomes index.html, and a trailing slash is dropped. An incomplete escape, as
    // in 100%, stays as written, and an address without a scheme works too.
    const Case cases[] = {
        {"pelsar://localhost/", "index.html"},      {"pelsar://localhost/?q", "index.html"},
        {"pelsar://localhost#frag", "index.html"},  {"pelsar://localhost/a/b/", "a/b"},
        {"pelsar://localhost/a%2Fb", "a/b"},        {"pelsar://localhost/%C3%A1", "\xc3\xa1"},
        {"pelsar://localhost/%FF", "\xef\xbf\xbd"},  // not UTF-8: replaced
        {"pelsar://localhost/100%", "100%"},        {"/plain/path", "plain/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::asset_request_path(c.uri), c.path) << c.uri;
}

TEST(AssetServer, ContentTypeFollowsSvgThenMagicThenSuffix) {
    using shell::asset_content_type;
    // The eight-byte PNG signature and four filler bytes.
    const std::string png = "\x89PNG\r\n\x1a\n....";
    // The svg suffix wins even over PNG bytes, while in the next line those bytes win over .js.
    EXPECT_EQ(asset_content_type("x.svg", png), "image/svg+xml");
    EXPECT_EQ(asset_content_type("x.js", png), "image/png");
    EXPECT_EQ(asset_content_type("font.bin", std::string("wOF2abcd")), "application/font-woff");
    EXPECT_EQ(asset_content_type("a.mjs", "export {}"), "text/javascript");
    EXPECT_EQ(asset_content_type("a.jsonld", "{}"), "application/ld+json");
    EXPECT_EQ(asset_content_type("a.styl", "a{}"), "text/css");
    EXPECT_EQ(asset_content_type("a.JS", "x"), "text/html");  // compared exactly
    EXPECT_EQ(asset_content_type("machines/abc", "<!doctype html>"), "text/html");
    // The letters BM alone do not make a bitmap, so the suffix decides.
    EXPECT_EQ(asset_content_type("a.txt", "BM but not a bitmap"), "text/plain");
    // The length 14 is given because the zero bytes would otherwise end the string early. It is a
    // full BMP file header: BM, size 16, zero reserved fields and pixel offset 0x36, or 54.
    EXPECT_EQ(asset_content_type("a.txt", std::string("BM\x10\0\0\0\0\0\0\0\x36\0\0\0", 14)),
              "image/bmp");
}
