/*
 * Checks how XML answers from a host become a ServerInfo or a list of apps, and which
 * ResponseError a bad answer gives. The /serverinfo tests start from one complete set of elements,
 * change a few, render them to XML with answer and pass the text to serverinfo_parse. A row thus
 * differs from a good answer only in the elements it names. Version, state and app list parsing
 * are also tested on their own, with hand-written input.
 */
#include "server_info_parse.h"

#include <gtest/gtest.h>

#include <map>

#include "log_capture.h"

using namespace tessaline::host;
using Kind = ResponseError::Kind;

namespace {

// A /serverinfo answer built from elements; a value of nullptr leaves the element out, "<empty>"
// writes it without text.
using Elements = std::map<std::string, const char*>;

// The baseline must parse without error, since the tests below alter it and blame the outcome on
// their change. Its version ends in -1, which makes the host a Sunshine one unless another element
// overrides that.
Elements sunshine() {
    return {
        {"hostname", "rig-07"},
        {"appversion", "7.1.431.-1"},
        {"GfeVersion", "3.23.0.74"},
        {"uniqueid", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"HttpsPort", "47984"},
        {"ExternalPort", "47989"},
        {"MaxLumaPixelsHEVC", "1869449984"},
        {"mac", "00:1A:2b:3c:4d:5e"},
        {"LocalIP", "192.168.1.20"},
        {"ServerCodecModeSupport", "262913"},
        {"PairStatus", "1"},
        {"currentgame", "0"},
        {"state", "SUNSHINE_SERVER_FREE"},
    };
}

// The map is sorted by name, so elements are written in that order and not in the order a test
// lists them. The nullptr test has to come first, because building a std::string from a null
// pointer is undefined.
std::string answer(const Elements& elements) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n";
    for (const auto& [name, value] : elements) {
        if (value == nullptr) continue;
        if (std::string(value) == "<empty>") {
            body += "<" + name + "/>\n";
        } else {
            body += "<" + name + ">" + value + "</" + name + ">\n";
        }
    }
    return body + "</root>\n";
}

// The base is taken by value, so the caller's set stays as it was. Assigning through the key
// replaces an existing element or adds a new one, and a nullptr value removes it from the answer.
Elements with(Elements base,
              std::initializer_list<std::pair<const std::string, const char*>> changes) {
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
}

}  // namespace

TEST(ServerInfo, ReadsEveryField) {
    auto info = serverinfo_parse(answer(sunshine()));
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->host_name, "rig-07");
    EXPECT_EQ(info->app_version, (ServerVersion{7, 1, 431, -1, ServerType::Sunshine}));
    EXPECT_EQ(info->gfe_version, "3.23.0.74");
    EXPECT_EQ(uuid_to_string(info->unique_id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(info->https_port, 47984);
    EXPECT_EQ(info->external_port, 47989);
    EXPECT_EQ(info->max_luma_pixels_hevc, 1869449984u);
    ASSERT_TRUE(info->mac);
    EXPECT_EQ(mac_to_string(*info->mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(info->local_ip, (Ipv4Address{192, 168, 1, 20}));
    EXPECT_EQ(info->server_codec_mode_support, 262913u);  // 0x40301: unnamed bits kept
    EXPECT_TRUE(info->paired);
    EXPECT_EQ(info->current_game, 0u);
    EXPECT_EQ(info->state, ServerState::Free);
    // The baseline has neither Permission nor currentgameuuid, and both optionals must stay empty
    // instead of holding a zero value.
    EXPECT_FALSE(info->apollo_permissions);
    EXPECT_FALSE(info->apollo_game_uuid);
}

TEST(ServerInfo, HostKindOfEachAnswer) {
    struct Case {
        const char* what;
        Elements elements;
        ServerType kind;
    };
    // The rows fix an order of precedence. A state containing "Mjolnir" wins over the Foundation
    // and Apollo markers, a Foundation marker wins over an Apollo one, and the version's last part
    // decides when none is present. An empty currentgameuuid still marks Apollo, whereas an empty
    // Permission does not.
    const Case cases[] = {
        {"sunshine", sunshine(), ServerType::Sunshine},
        {"gamestream version", with(sunshine(), {{"appversion", "7.1.431.0"}}),
         ServerType::NvidiaGameStream},
        {"apollo uuid",
         with(sunshine(), {{"currentgameuuid", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}),
         ServerType::Apollo},
        {"apollo empty uuid", with(sunshine(), {{"currentgameuuid", "<empty>"}}),
         ServerType::Apollo},
        {"apollo permission", with(sunshine(), {{"Permission", "50331648"}}), ServerType::Apollo},
        {"empty permission", with(sunshine(), {{"Permission", "<empty>"}}), ServerType::Sunshine},
        {"foundation",
         with(sunshine(), {{"SunshineVersion", "2025.1"}, {"currentgameuuid", "<empty>"}}),
         ServerType::FoundationSunshine},
        {"foundation etag", with(sunshine(), {{"appListEtag", "abc"}}),
         ServerType::FoundationSunshine},
        {"Mjolnir over foundation",
         with(sunshine(), {{"SunshineVersion", "2025.1"}, {"state", "Mjolnir_SERVER_FREE"}}),
         ServerType::NvidiaGameStream},
        {"Mjolnir over apollo", with(sunshine(), {{"Permission", "1"}, {"state", "xMjolnirBUSY"}}),
         ServerType::NvidiaGameStream},
    };
    for (const auto& c : cases) {
        auto info = serverinfo_parse(answer(c.elements));
        ASSERT_TRUE(info) << c.what << ": " << info.error().debug();
        EXPECT_EQ(info->app_version.type, c.kind) << c.what;
    }
}

TEST(ServerInfo, OptionalTagsAndWarnings) {
    {
        // The capture must exist before the parse whose warnings it is to record.
        LogCapture log;
        auto info = serverinfo_parse(
            answer(with(sunshine(), {{"mac", nullptr}, {"ExternalPort", nullptr}})));
        ASSERT_TRUE(info) << info.error().debug();
        EXPECT_FALSE(info->mac);
        EXPECT_FALSE(info->external_port);
        EXPECT_TRUE(log.has_message("failed to get mac from host response"));
        EXPECT_TRUE(log.has_message("failed to get external port from host response"));
        for (const auto& e : log.events()) EXPECT_EQ(e.level, pelsar::log::Level::Warn);
    }
    {
        LogCapture log;
        auto info = serverinfo_parse(answer(
            with(sunshine(), {{"SunshineVersion", "2025.1"}, {"Permission", "4294967295"}})));
        ASSERT_TRUE(info);
        // The input 4294967295 has all 32 bits set, but only those in 0x071F1F01 survive. Unknown
        // permission bits are dropped, unlike the codec mode bits, which are kept as sent.
        EXPECT_EQ(info->apollo_permissions, 0x071F1F01u);
        EXPECT_EQ(info->foundation_sunshine_version, "2025.1");
        EXPECT_EQ(log.events().size(), 1u);
        EXPECT_NE(log.all_lines().find("could both match an Apollo host"), std::string::npos);
    }
    // An ExternalPort without text counts as absent. One with unreadable text, such as "x",
    // refuses the whole answer, as RefusedAnswers shows.
    auto empty_port = serverinfo_parse(answer(with(sunshine(), {{"ExternalPort", "<empty>"}})));
    ASSERT_TRUE(empty_port);
    EXPECT_FALSE(empty_port->external_port);
    // PairStatus is not limited to 1: a 2 also means paired. The state needs only its BUSY ending,
    // whatever the prefix.
    auto paired2 =
        serverinfo_parse(answer(with(sunshine(), {{"PairStatus", "2"}, {"state", "X_BUSY"}})));
    ASSERT_TRUE(paired2);
    EXPECT_TRUE(paired2->paired);
    EXPECT_EQ(paired2->state, ServerState::Busy);
}

TEST(ServerInfo, RefusedAnswers) {
    struct Case {
        const char* what;
        Elements elements;
        Kind kind;
        // Rows that give no name expect the error's name to be empty; only the two not-found kinds
        // carry the tag here.
        const char* name = "";
    };
    // A missing required element gives DetailNotFound, one without text gives XmlTextNotFound.
    // Optional elements may be left out, but a malformed value in one, such as the mac "00:11",
    // still refuses the answer. Numbers are checked against their type: 70000 is beyond a 16-bit
    // port and -1 is refused for the unsigned codec mask.
    const Case cases[] = {
        {"no hostname", with(sunshine(), {{"hostname", nullptr}}), Kind::DetailNotFound,
         "hostname"},
        {"empty GfeVersion", with(sunshine(), {{"GfeVersion", "<empty>"}}), Kind::XmlTextNotFound,
         "GfeVersion"},
        {"no state", with(sunshine(), {{"state", nullptr}}), Kind::DetailNotFound, "state"},
        {"lower-case free", with(sunshine(), {{"state", "SUNSHINE_SERVER_free"}}),
         Kind::ParseServerStateError},
        {"short state", with(sunshine(), {{"state", "FRE"}}), Kind::ParseServerStateError},
        {"bad mac", with(sunshine(), {{"mac", "00:11"}}), Kind::ParseMacError},
        {"bad port", with(sunshine(), {{"HttpsPort", "70000"}}), Kind::ParseIntError},
        {"bad external port", with(sunshine(), {{"ExternalPort", "x"}}), Kind::ParseIntError},
        {"bad uuid", with(sunshine(), {{"uniqueid", "nope"}}), Kind::ParseUuidError},
        {"bad game uuid", with(sunshine(), {{"currentgameuuid", "nope"}}), Kind::ParseUuidError},
        {"bad ip", with(sunshine(), {{"LocalIP", "300.1.1.1"}}), Kind::ParseAddrError},
        {"bad codecs", with(sunshine(), {{"ServerCodecModeSupport", "-1"}}), Kind::ParseIntError},
        {"bad permission", with(sunshine(), {{"Permission", "all"}}), Kind::ParseIntError},
        {"three-part version", with(sunshine(), {{"appversion", "7.1.431"}}),
         Kind::ParseServerVersionError},
    };
    for (const auto& c : cases) {
        auto info = serverinfo_parse(answer(c.elements));
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error().kind(), c.kind) << c.what << ": " << info.error().debug();
        EXPECT_EQ(info.error().name(), c.name) << c.what;
    }
    // This root has no child elements, yet the error is about the status and not about a missing
    // hostname, so the status is checked before the fields.
    auto status = serverinfo_parse("<root status_code=\"401\" status_message=\"not paired\"/>");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), Kind::InvalidXmlStatusCode);
}

TEST(ServerVersion, FourSignedParts) {
    auto sunshine_version = parse_server_version("7.1.431.-1");
    ASSERT_TRUE(sunshine_version);
    EXPECT_EQ(*sunshine_version, (ServerVersion{7, 1, 431, -1, ServerType::Sunshine}));
    // With the other parts equal, a last part of 0 gives NvidiaGameStream and -1 gives Sunshine.
    EXPECT_EQ(parse_server_version("7.1.431.0")->type, ServerType::NvidiaGameStream);
    auto three = parse_server_version("7.1.431");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message(), "invalid version pattern");
    // Five parts fail as a bad number and not as a bad pattern: the fourth piece keeps the rest,
    // "1.2", which is no integer. Too few parts give the pattern message, provided the pieces
    // present are numbers.
    auto five = parse_server_version("7.1.431.1.2");
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().kind(), Kind::ParseServerVersionError);
    EXPECT_EQ(five.error().message(), "invalid digit found in string");
    EXPECT_EQ(parse_server_version("7.x").error().message(), "invalid digit found in string");
    EXPECT_EQ(parse_server_version("").error().message(), "cannot parse integer from empty string");
}

// "FREE_" fails because its last four bytes are "REE_", and "BUS" because it is shorter than four.
// Case matters both here and in the search for "Mjolnir".
TEST(ServerState, OnlyTheLastFourBytesCount) {
    EXPECT_EQ(parse_server_state("FREE"), ServerState::Free);
    EXPECT_EQ(parse_server_state("SUNSHINE_SERVER_BUSY"), ServerState::Busy);
    EXPECT_EQ(parse_server_state("FREE_"), std::nullopt);
    EXPECT_EQ(parse_server_state("free"), std::nullopt);
    EXPECT_EQ(parse_server_state("BUS"), std::nullopt);
    EXPECT_TRUE(is_gfe_state("MjolnirFREE"));
    EXPECT_FALSE(is_gfe_state("MJOLNIR_STATE_FREE"));
}

TEST(AppList, ReadsAppsInOrder) {
    // Elements other than App are skipped and entities are decoded. HDR is false when its tag is
    // missing, empty or 2, so unlike PairStatus a nonzero number is not enough.
    auto apps = parse_app_list(
        "<root status_code=\"200\">"
        "<App><AppTitle>Desktop</AppTitle><ID>881448767</ID><IsHdrSupported>1</IsHdrSupported></"
        "App>"
        "<Other/>"
        "<App><AppTitle>Steam &amp; Co</AppTitle><ID>2</ID></App>"
        "<App><AppTitle>Odd</AppTitle><ID>3</ID><IsHdrSupported/></App>"
        "<App><AppTitle>Two</AppTitle><ID>4</ID><IsHdrSupported>2</IsHdrSupported></App>"
        "</root>");
    ASSERT_TRUE(apps) << apps.error().debug();
    EXPECT_EQ(*apps, (std::vector<App>{{881448767, "Desktop", true},
                                       {2, "Steam & Co", false},
                                       {3, "Odd", false},
                                       {4, "Two", false}}));
    // Text that is no number is an error, not false.
    auto bad_hdr = parse_app_list(
        "<root "
        "status_code=\"200\"><App><AppTitle>A</AppTitle><ID>1</ID><IsHdrSupported>yes</"
        "IsHdrSupported></App></root>");
    ASSERT_FALSE(bad_hdr);
    EXPECT_EQ(bad_hdr.error().kind(), Kind::ParseIntError);
    // The first app is complete, but the second lacks its ID and the whole list is refused; no
    // partial list is returned.
    auto no_id = parse_app_list(
        "<root "
        "status_code=\"200\"><App><AppTitle>A</AppTitle><ID>1</ID></App><App><AppTitle>B</"
        "AppTitle></App></root>");
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().kind(), Kind::DetailNotFound);
    EXPECT_EQ(no_id.error().name(), "ID");
    // No apps at all is a valid answer and must not be mistaken for a failure.
    auto empty = parse_app_list("<root status_code=\"200\"/>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}
