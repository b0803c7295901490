// The StreamTarget reader and the phase JSON.
#include <gtest/gtest.h>

#include "stream/phase.h"
#include "stream/target.h"

namespace pelsar::stream {
namespace {

// Leaves each other member at its default, so a row that compares against this target also pins
// the defaults StreamTarget gives to fields the JSON omits or sets to null.
StreamTarget with_host(std::string host) {
    StreamTarget t;
    t.host = std::move(host);
    return t;
}

TEST(StreamTargetReader, Accepts) {
    struct Row {
        const char* json;
        StreamTarget want;
    };
    // The aggregate order here is also the element order of the JSON array form: the array row
    // below lists the same eight values by position and must give the same target as the keyed
    // object.
    StreamTarget full{"127.1.2.3", 47989, "Desktop", 2560, 1440, 120, 30000, "hevc"};
    StreamTarget limits = with_host("h");
    limits.port = 65535;
    // Together with port 65535 this is the largest value each width can hold, so the row shows
    // that the bounds themselves are accepted. The refusal table takes the next integer up, 65536
    // and 4294967296.
    limits.width = 4294967295u;
    const Row rows[] = {
        {R"({"host":"h"})", with_host("h")},
        {R"({"host":"h","port":null,"app":null,"extra":[1,{"x":2}],"codec":null})", with_host("h")},
        {R"({"host":"127.1.2.3","port":47989,"app":"Desktop","width":2560,"height":1440,"fps":120,"bitrateKbps":30000,"codec":"hevc"})",
         full},
        {R"(["127.1.2.3",47989,"Desktop",2560,1440,120,30000,"hevc"])", full},
        {R"(["h",null,null,null,null,null,null,null])", with_host("h")},
        {R"({"host":"h","port":65535,"width":4294967295})", limits},
    };
    for (const Row& row : rows) {
        auto got = read_stream_target(json::Value::parse(row.json));
        // An ASSERT, because the next line dereferences the result, which is undefined when it
        // holds an error.
        ASSERT_TRUE(got) << row.json << ": " << got.error();
        EXPECT_EQ(*got, row.want) << row.json;
    }
}

TEST(StreamTargetReader, RefusesWithTheReadersDescription) {
    struct Row {
        const char* json;
        const char* error;
    };
    // A null host counts as missing, since the field has no default to fall back on. The wording
    // depends on the kind of mismatch: an integer outside the range is an "invalid value", while a
    // fraction or a string where an integer belongs is an "invalid type". An array must have all
    // eight elements, even though the optional ones may be null.
    const Row rows[] = {
        {R"({})", "missing field `host`"},
        {R"({"host":null})", "missing field `host`"},
        {R"({"host":5})", "invalid type: integer `5`, expected a string"},
        {R"({"host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","width":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"host":"h","fps":"60"})", "invalid type: string \"60\", expected u32"},
        {R"({"host":"h","bitrateKbps":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"(["h",1,2])", "invalid length 3, expected struct StreamTarget with 8 elements"},
        {R"("h")", "invalid type: string \"h\", expected struct StreamTarget"},
    };
    for (const Row& row : rows) {
        auto got = read_stream_target(json::Value::parse(row.json));
        ASSERT_FALSE(got) << row.json;
        EXPECT_EQ(got.error(), row.error) << row.json;
    }
}

TEST(StreamPhaseJson, EveryVariantWithPhaseFirstAndAbsentAsNull) {
    const std::pair<StreamPhase, const char*> rows[] = {
        {phase::Idle{}, R"({"phase":"idle"})"},
        {phase::Pairing{"0421", "h"}, R"({"phase":"pairing","pin":"0421","host":"h"})"},
        {phase::Connecting{"makine bilgisi"},
         R"({"phase":"connecting","detail":"makine bilgisi"})"},
        {phase::Live{}, R"({"phase":"live"})"},
        {phase::Stopped{-101, "r", 7, 9000, true},
         R"({"phase":"stopped","code":-101,"reason":"r","frames":7,"bitrateKbps":9000,"fullscreen":true})"},
        {phase::Stopped{},
         R"({"phase":"stopped","code":null,"reason":null,"frames":0,"bitrateKbps":null,"fullscreen":false})"},
        {phase::Failed{"x"}, R"({"phase":"failed","message":"x"})"},
        {phase::IdentityChanged{"h"}, R"({"phase":"identityChanged","host":"h"})"},
    };
    // Comparing the dumped text rather than parsed values makes key order part of the check, and
    // shows that absent fields are written as null instead of being left out.
    for (const auto& [p, want] : rows) EXPECT_EQ(json::dump_compact(to_json(p)), want);
}

TEST(StreamPhaseJson, StoppedPhasesDifferingOnlyInAnAbsentFieldAreNotEqual) {
    phase::Stopped code_zero;
    // Zero is a real code, distinct from no code at all. An equality that fell back to 0 for an
    // empty field would treat these two phases as the same.
    code_zero.code = 0;
    EXPECT_NE(StreamPhase(code_zero), StreamPhase(phase::Stopped{}));
    EXPECT_EQ(StreamPhase(phase::Stopped{}), StreamPhase(phase::Stopped{}));
}

}  // namespace
}  // namespace pelsar::stream
