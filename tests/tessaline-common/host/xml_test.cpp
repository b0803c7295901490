/*
 * Checks how an XML answer from a host is read, in the order a caller goes through it: parse_xml
 * turns the text into a document, check_response_root accepts its root and status_code, and
 * xml_child_text reads the text of one child. The helpers root_of and child_a chain these steps
 * and hand on the first error, so a table row needs only an input and its outcome. The last tests
 * fix the wording of the errors and the edges of the integer parsers.
 */
#include "xml.h"

#include <gtest/gtest.h>

using namespace tessaline::host;
using Kind = ResponseError::Kind;

namespace {

// A parse error passes through unchanged, so its kind tells whether the text or the root was
// refused. Tests that pass a temporary document look only at success or the error afterwards, not
// into the element.
tl::expected<XmlElement, ResponseError> root_of(
    const tl::expected<XmlDocument, ResponseError>& doc) {
    if (!doc) return tl::unexpected(doc.error());
    return check_response_root(*doc);
}

// The text of child `a` of an accepted root.
tl::expected<std::string, ResponseError> child_a(std::string_view body) {
    // The document stays in a local until the text has been copied into a string, so neither the
    // root nor the text has to outlive it.
    auto doc = parse_xml(body);
    auto root = root_of(doc);
    if (!root) return tl::unexpected(root.error());
    auto text = xml_child_text(*root, "a");
    if (!text) return tl::unexpected(text.error());
    return std::string(*text);
}

}  // namespace

TEST(XmlReader, RefusesDoctypeCutOffAndGarbage) {
    // A DOCTYPE is refused even when it declares no entity. The last row has a complete root
    // followed by a broken tag, so the reader must go on to the end of the text and not stop at
    // the first closed root.
    const char* bad[] = {
        "<!DOCTYPE root [<!ENTITY x \"y\">]><root status_code=\"200\"/>",
        "<!DOCTYPE root><root status_code=\"200\"/>",
        "<root status_code=\"200\"><a>5</a>",
        "<root status_code=\"200\"><a>5</b></root>",
        "<root status_code=\"200",
        "",
        "not xml at all",
        "\x01\x02\xff",
        "<root status_code=\"200\"><a>5</a></root><root",
    };
    for (const char* text : bad) {
        auto doc = parse_xml(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().kind(), Kind::ParseXmlError) << text;
        EXPECT_EQ(doc.error().message(), "the response is invalid xml");
    }
}

TEST(ResponseRoot, StatusCodeRules) {
    struct Case {
        const char* root;
        // nullopt means that the root is accepted.
        std::optional<Kind> error;
    };
    // The code is first read as a 32-bit integer and then must lie in 200 to 299. So "+200" and
    // "0200" pass as 200, "-200" is a number outside the range, while " 200", an empty value and
    // 99999999999 fail as integers. A namespace prefix on the root is ignored, letter case is not,
    // and only the outermost element counts.
    const Case cases[] = {
        {"<root status_code=\"200\"/>", std::nullopt},
        {"<root status_code=\"+200\"/>", std::nullopt},
        {"<root status_code=\"0200\"/>", std::nullopt},
        {"<root status_code=\"299\"/>", std::nullopt},
        {"<?xml version=\"1.0\"?><!-- c --><x:root xmlns:x=\"u\" status_code=\"200\"/>",
         std::nullopt},
        {"<root status_code=\"199\"/>", Kind::InvalidXmlStatusCode},
        {"<root status_code=\"300\"/>", Kind::InvalidXmlStatusCode},
        {"<root status_code=\"-200\"/>", Kind::InvalidXmlStatusCode},
        {"<root status_code=\"503\"/>", Kind::InvalidXmlStatusCode},
        {"<root status_code=\" 200\"/>", Kind::ParseIntError},
        {"<root status_code=\"\"/>", Kind::ParseIntError},
        {"<root status_code=\"99999999999\"/>", Kind::ParseIntError},
        {"<root/>", Kind::DetailNotFound},
        {"<Root status_code=\"200\"/>", Kind::XmlRootNotFound},
        {"<answer status_code=\"200\"><root status_code=\"200\"/></answer>", Kind::XmlRootNotFound},
    };
    for (const auto& c : cases) {
        auto root = root_of(parse_xml(c.root));
        if (!c.error) {
            // gtest evaluates the streamed part only when the check fails, so error() is not
            // called on a result that holds a root.
            EXPECT_TRUE(root) << c.root << ": " << root.error().debug();
        } else {
            ASSERT_FALSE(root) << c.root;
            EXPECT_EQ(root.error().kind(), *c.error) << c.root << ": " << root.error().debug();
        }
    }
    auto missing = root_of(parse_xml("<root/>"));
    EXPECT_EQ(missing.error().message(), "detail was not found: status_code");
}

TEST(ResponseRoot, RefusedStatusCarriesTheStatusMessage) {
    // The entity is decoded on the way, so the stored message has a plain ampersand.
    auto with =
        root_of(parse_xml("<root status_code=\"503\" status_message=\"busy &amp; away\"/>"));
    auto without = root_of(parse_xml("<root status_code=\"503\"/>"));
    ASSERT_FALSE(with);
    ASSERT_FALSE(without);
    EXPECT_EQ(with.error().status_message(), "busy & away");
    EXPECT_EQ(without.error().status_message(), std::nullopt);
    // message() is the same with and without a status text; the host's words appear only in
    // status_message() and debug().
    EXPECT_EQ(with.error().message(), without.error().message());
    EXPECT_EQ(with.error().debug(), "InvalidXmlStatusCode { message: Some(\"busy & away\") }");
    EXPECT_EQ(without.error().debug(), "InvalidXmlStatusCode { message: None }");
}

TEST(ChildText, FirstTextNodeUnchanged) {
    struct Case {
        const char* body;
        std::optional<std::string> text;
        // Read only in rows without a text. The default covers a child that exists but has no
        // usable text, and rows where no such child is found override it.
        Kind error = Kind::XmlTextNotFound;
    };
    // Only the first node inside the first direct child `a` counts, and it must be text or CDATA.
    // So "<!-- c -->5" and "<b>5</b>6" give no text although one follows later. Blanks are kept,
    // entities are decoded, and a namespace prefix is ignored.
    const Case cases[] = {
        {"<root status_code=\"200\"><a>5</a></root>", "5"},
        {"<root status_code=\"200\"><a> 5 </a></root>", " 5 "},
        {"<root status_code=\"200\"><a>  </a></root>", "  "},
        {"<root status_code=\"200\"><a>a&amp;b</a></root>", "a&b"},
        {"<root status_code=\"200\"><a>&#65;&#x42;</a></root>", "AB"},
        {"<root status_code=\"200\"><a><![CDATA[<x>]]></a></root>", "<x>"},
        {"<root status_code=\"200\"><a>1</a><a>2</a></root>", "1"},
        {"<root status_code=\"200\"><p:a xmlns:p=\"u\">7</p:a></root>", "7"},
        {"<root status_code=\"200\"><a></a></root>", std::nullopt},
        {"<root status_code=\"200\"><a/></root>", std::nullopt},
        {"<root status_code=\"200\"><a><!-- c -->5</a></root>", std::nullopt},
        {"<root status_code=\"200\"><a><b>5</b>6</a></root>", std::nullopt},
        {"<root status_code=\"200\"><A>5</A></root>", std::nullopt, Kind::DetailNotFound},
        {"<root status_code=\"200\"><b><a>5</a></b></root>", std::nullopt, Kind::DetailNotFound},
    };
    for (const auto& c : cases) {
        auto text = child_a(c.body);
        if (c.text) {
            ASSERT_TRUE(text) << c.body << ": " << text.error().debug();
            EXPECT_EQ(*text, *c.text) << c.body;
        } else {
            ASSERT_FALSE(text) << c.body;
            EXPECT_EQ(text.error().kind(), c.error) << c.body;
            EXPECT_EQ(text.error().name(), "a");
        }
    }
}

TEST(ResponseError, DisplayTextsCarryTheirPrefixes) {
    // Errors that wrap another one put a short prefix before its text, such as "int: " or "hex: ";
    // the others are a plain sentence, with the name of the node at the end where there is one.
    EXPECT_EQ(ResponseError::text_not_found("ID").message(),
              "the text contents of an xml node aren't present: ID");
    EXPECT_EQ(ResponseError::detail_not_found("ID").debug(), "DetailNotFound(\"ID\")");
    EXPECT_EQ(ResponseError::integer(IntError{IntError::Kind::InvalidDigit}).message(),
              "int: invalid digit found in string");
    EXPECT_EQ(ResponseError::mac(ParseMacError{ParseMacError::Kind::TooShort}).message(),
              "mac: the mac address is too short");
    EXPECT_EQ(ResponseError::server_state().message(), "failed to parse the state of the server");
    EXPECT_EQ(ResponseError::server_version_pattern().message(), "invalid version pattern");
    EXPECT_EQ(ResponseError::root_not_found().message(),
              "the returned xml doc doesn't have the root node");
    EXPECT_EQ(ResponseError::hex(HexError{HexError::Kind::OddLength}).message(),
              "hex: Odd number of digits");
    EXPECT_EQ(ResponseError::pem(PemError{"no PEM begin line"}).message(),
              "pem: no PEM begin line");
}

TEST(Numbers, ReadLikeTheHostWritesThem) {
    EXPECT_EQ(parse_u32("+7"), 7u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // One above the largest 32-bit value, which the line before still accepts.
    EXPECT_EQ(parse_u32("4294967296").error().kind, IntError::Kind::PosOverflow);
    // Unsigned readers refuse any minus sign, even for zero. A sign with no digit after it is an
    // invalid digit and not an empty input.
    EXPECT_EQ(parse_u32("-0").error().kind, IntError::Kind::InvalidDigit);
    EXPECT_EQ(parse_u32("").error().kind, IntError::Kind::Empty);
    EXPECT_EQ(parse_u32("+").error().kind, IntError::Kind::InvalidDigit);
    EXPECT_EQ(parse_u32(" 1").error().kind, IntError::Kind::InvalidDigit);
    EXPECT_EQ(parse_u16("65536").error().kind, IntError::Kind::PosOverflow);
    // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
    // have a wider type.
    EXPECT_EQ(parse_i32("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(parse_i32("-2147483649").error().kind, IntError::Kind::NegOverflow);
    EXPECT_EQ(parse_i32("-"), tl::unexpected(IntError{IntError::Kind::InvalidDigit}));
}
