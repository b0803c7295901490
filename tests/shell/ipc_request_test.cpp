#include "shell/ipc_request.h"

#include <gtest/gtest.h>

using namespace pelsar;
using shell::Headers;
using shell::parse_ipc_request;

namespace {

// A null content_type leaves that header out altogether, which is how the missing-type case is
// made.
Headers typed(const char* content_type) {
    Headers h;
    if (content_type) h.add("Content-Type", content_type);
    h.add("X-Width", "4");
    return h;
}

}  // namespace

TEST(IpcRequest, JsonAndRawBodies) {
    auto json = parse_ipc_request("ipc://localhost/stream_set_audio",
                                  typed("application/json; charset=utf-8"),
                                  R"({"volume":1,"muted":false})");
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->command, "stream_set_audio");
    EXPECT_FALSE(json->body.is_raw());
    EXPECT_EQ(json->body.json().at("volume"), 1);
    EXPECT_EQ(json->headers.get("x-width"), "4");
    EXPECT_EQ(json->headers.get("X-WIDTH"), "4");

    // The explicit length 4 is needed because the first byte is NUL, where a plain C string would
    // end at once.
    const std::string bytes("\x00\x01\xff{", 4);
    for (const char* type :
         {"application/octet-stream", "text/plain", static_cast<const char*>(nullptr)}) {
        auto raw = parse_ipc_request("ipc://localhost/stream_set_overlay", typed(type), bytes);
        ASSERT_TRUE(raw);
        EXPECT_TRUE(raw->body.is_raw());
        EXPECT_EQ(raw->body.bytes(), bytes);
        EXPECT_TRUE(raw->body.json().is_object());
    }
    // An empty body under a JSON type stands for an empty object, and the type matches in any
    // letter case.
    auto empty = parse_ipc_request("ipc://localhost/log_bundle", typed("APPLICATION/JSON"), "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body.json(), json::Value::object());
}

TEST(IpcRequest, CommandNamesAreDecodedAndChecked) {
    // %3A decodes to a colon and %7C to a bar; the query and fragment are cut off.
    auto shell_cmd = parse_ipc_request("ipc://localhost/plugin%3Awindow%7Chide?x#y",
                                       typed("application/json"), "{}");
    ASSERT_TRUE(shell_cmd);
    EXPECT_EQ(shell_cmd->command, "plugin:window|hide");
    // In order: no name, three broken escapes, a byte that is not UTF-8, a decoded slash, a
    // decoded newline, a wrong host, a wrong scheme and no path.
    for (const char* bad :
         {"ipc://localhost/", "ipc://localhost/%", "ipc://localhost/a%2", "ipc://localhost/%zz",
          "ipc://localhost/%FF", "ipc://localhost/a%2Fb", "ipc://localhost/a%0Ab", "ipc://other/x",
          "pelsar://localhost/x", "ipc://localhost"}) {
        EXPECT_FALSE(parse_ipc_request(bad, typed("application/json"), "{}")) << bad;
    }
}

TEST(IpcRequest, BadJsonIsRefusedWithItsKindAndOffsetOnly) {
    // Offsets count from 1, and input that ends too soon is reported one past its end: "{" fails
    // at byte 2. The whole message is compared, so any echo of the body would fail the test.
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"{", "invalid JSON body: parse_error.101 at byte 2"},
        {"{} x", "invalid JSON body: parse_error.101 at byte 4"},
        {"\xff", "invalid JSON body: parse_error.101 at byte 1"},
        {R"({"token":"sk_live_SECRET" x})", "invalid JSON body: parse_error.101 at byte 27"},
        {R"({"pin":"SECRET)", "invalid JSON body: parse_error.101 at byte 15"},
    };
    for (const auto& c : cases) {
        auto r = parse_ipc_request("ipc://localhost/x", typed("application/json"), c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error);
    }
    // A member named twice is the command reader's business: the text travels with the value.
    auto twice =
        parse_ipc_request("ipc://localhost/x", typed("application/json"), R"({"a":1,"a":2})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->body.json_text(), R"({"a":1,"a":2})");
}

TEST(IpcRequest, OnlyTheExactAssetOriginIsLocal) {
    using context::CallerOrigin;
    // The match is on the whole string, so a longer host, upper case or a trailing slash makes the
    // origin remote.
    EXPECT_EQ(shell::classify_origin("pelsar://localhost"), CallerOrigin::Local);
    for (const char* other : {"null", "pelsar://localhost.evil", "pelsar://LOCALHOST",
                              "https://localhost", "pelsar://localhost/", ""}) {
        EXPECT_EQ(shell::classify_origin(other), CallerOrigin::Remote) << other;
    }
    EXPECT_EQ(shell::classify_origin(std::nullopt), CallerOrigin::Remote);
}
