/*
 * Checks how command arguments are read by key from a JSON object or a raw byte payload, and the
 * exact error texts. Parsing fails only for the text as a whole; a missing key or a wrong type
 * shows up later, in the getter, which takes the command name just for its message.
 */
#include "app/ipc_args.h"

#include <gtest/gtest.h>

using namespace pelsar::app;

namespace {
// Records a failure for unparsable text and goes on with an empty object, so the caller never
// dereferences a missing value.
IpcArgs json_args(std::string_view text) {
    auto args = IpcArgs::from_json_text(text);
    EXPECT_TRUE(args) << text;
    return args ? *args : *IpcArgs::from_json_text("{}");
}
}  // namespace

TEST(IpcArgs, TakesEachKindByKey) {
    // An integer passes as a number, so 1 reads as 1.0, and 255 is the top of the u8 range. A null
    // host and an absent endSession both read as no value.
    const auto a =
        json_args(R"({"volume":1,"muted":false,"count":255,"host":null,"ids":["a","b"]})");
    EXPECT_EQ(a.number("stream_set_audio", "volume").value(), 1.0);
    EXPECT_FALSE(a.boolean("stream_set_audio", "muted").value());
    EXPECT_EQ(a.u8("stream_set_lease_switch", "count").value(), 255);
    EXPECT_EQ(a.optional_text("stream_stop", "host").value(), std::nullopt);
    EXPECT_EQ(a.optional_boolean("stream_stop", "endSession").value(), std::nullopt);
    EXPECT_EQ(a.texts("ack_client_reports", "ids").value(), (std::vector<std::string>{"a", "b"}));
}

TEST(IpcArgs, FailuresCarryTheThreeTexts) {
    const auto a = json_args(R"({"volume":"loud","count":256})");
    EXPECT_EQ(a.boolean("stream_set_audio", "muted").error(),
              "command stream_set_audio missing required key muted");
    EXPECT_EQ(
        a.number("stream_set_audio", "volume").error(),
        "invalid args `volume` for command `stream_set_audio`: invalid type: string \"loud\", "
        "expected f64");
    EXPECT_EQ(a.u8("stream_set_lease_switch", "count").error(),
              "invalid args `count` for command `stream_set_lease_switch`: invalid value: integer "
              "`256`, expected u8");
    // Negative, fractional and quoted numbers are all refused; only the common start of the
    // message is compared.
    for (const char* bad : {R"({"count":-1})", R"({"count":2.5})", R"({"count":"3"})"}) {
        EXPECT_EQ(json_args(bad)
                      .u8("c", "count")
                      .error()
                      .rfind("invalid args `count` for command `c`: ", 0),
                  0u)
            << bad;
    }
    // A byte payload has no keys, so the lookup fails with a text of its own, not as a missing
    // key.
    const auto raw = IpcArgs::from_raw({"\x01\x02", {}});
    EXPECT_EQ(
        raw.text("log_client_line", "level").error(),
        "command log_client_line expected a value for key level but the IPC call used a bytes "
        "payload");
}

TEST(IpcArgs, RepeatedMembersInsideARecordAreRefused) {
    // The repeated key sits in an object nested in an array, so the check must go deep. The x in
    // rect does not clash with the outer x, as each object counts its own members.
    const auto a = json_args(
        R"({"bindings":[{"function":"a","key":"KeyA","key":"KeyB"}],"x":1,"x":2,"rect":{"x":1}})");
    EXPECT_EQ(a.record("stream_set_keypad", "bindings").error(),
              "invalid args `bindings` for command `stream_set_keypad`: duplicate field `key`");
    EXPECT_TRUE(a.record("stream_set_surface", "rect"));
    EXPECT_EQ(a.number("c", "x").value(), 2.0);  // top level: the last one counts
    EXPECT_FALSE(IpcArgs::from_json_text("[1]"));
    EXPECT_FALSE(IpcArgs::from_json_text("{"));
    EXPECT_TRUE(IpcArgs::from_json_text(""));  // no arguments at all
}
