/*
 * Parses the host's XML answers with pugixml and offers small lookups that return a value or a
 * ResponseError. parse_xml builds the document, check_response_root finds its root element and
 * tests the status attribute, and the child helpers read from there. Elements and text views point
 * into the document's memory, so the XmlDocument must outlive them. The ResponseError factories
 * put the different causes into one type, whose message and debug texts are assembled from the
 * stored parts.
 */
#include "xml.h"

#include <fmt/format.h>
#include <pugixml.hpp>

namespace tessaline::host {
namespace {

// Default options (escapes, CDATA, EOL, attribute normalisation) plus the node kinds that must
// stay visible: a DOCTYPE to refuse it, comments and blank text because they stop the first-child
// text rule.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_doctype | pugi::parse_comments | pugi::parse_ws_pcdata;

// Drops a namespace prefix: "a:root" gives "root", and a name without a colon stays whole. The
// namespace itself is not compared, so equal local names match whatever their prefix.
std::string_view local_name(const char* qualified) {
    std::string_view name(qualified);
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// XmlElement carries pugixml's internal pointer untyped and const, so the casts restore the type
// that internal_object gave when the element was made.
pugi::xml_node node_of(XmlElement e) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(e.raw())));
}

// Looks at direct children only and takes the first match in document order. Comments and text are
// passed over; the empty node returned on a miss tests false.
pugi::xml_node first_child_named(pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
    }
    return {};
}

}  // namespace

ResponseError ResponseError::xml(std::string reader_text) {
    // The quoted form is made before the text is moved into the error; the other way round it
    // would read a moved-from string.
    std::string d = "Error { description: " + fmt::format("{:?}", reader_text) + " }";
    return ResponseError(Kind::ParseXmlError, std::move(reader_text), std::move(d));
}
ResponseError ResponseError::status(std::optional<std::string> status_message) {
    ResponseError e(Kind::InvalidXmlStatusCode, "", "");
    // A missing message stays distinct from an empty one: debug prints None for the first and Some
    // for the second.
    e.status_message_ = std::move(status_message);
    return e;
}
ResponseError ResponseError::root_not_found() {
    return ResponseError(Kind::XmlRootNotFound, "", "");
}
ResponseError ResponseError::text_not_found(std::string name) {
    ResponseError e(Kind::XmlTextNotFound, "", "");
    e.name_ = std::move(name);
    return e;
}
ResponseError ResponseError::detail_not_found(std::string name) {
    ResponseError e(Kind::DetailNotFound, "", "");
    e.name_ = std::move(name);
    return e;
}
ResponseError ResponseError::server_state() {
    return ResponseError(Kind::ParseServerStateError, "failed to parse the state of the server",
                         "ParseServerStateError");
}
ResponseError ResponseError::server_version_pattern() {
    return ResponseError(Kind::ParseServerVersionError, "invalid version pattern",
                         "InvalidPattern");
}
ResponseError ResponseError::server_version_int(const IntError& e) {
    return ResponseError(Kind::ParseServerVersionError, e.message(),
                         "ParseIntError(" + e.debug() + ")");
}
ResponseError ResponseError::mac(const ParseMacError& e) {
    return ResponseError(Kind::ParseMacError, e.message(), e.debug());
}
ResponseError ResponseError::integer(const IntError& e) {
    return ResponseError(Kind::ParseIntError, e.message(), e.debug());
}
ResponseError ResponseError::uuid(const UuidError& e) {
    return ResponseError(Kind::ParseUuidError, e.message(),
                         fmt::format("Error({:?})", e.message()));
}
ResponseError ResponseError::hex(const HexError& e) {
    return ResponseError(Kind::ParseHexError, e.message(), e.debug());
}
ResponseError ResponseError::addr(std::string text) {
    std::string d = fmt::format("AddrParseError({:?})", text);
    return ResponseError(Kind::ParseAddrError, std::move(text), std::move(d));
}
ResponseError ResponseError::pem(const PemError& e) {
    return ResponseError(Kind::ParsePem, e.message(), fmt::format("PemError({:?})", e.message()));
}
ResponseError ResponseError::utf8(std::string text) {
    std::string d = fmt::format("Utf8Error({:?})", text);
    return ResponseError(Kind::Utf8Error, std::move(text), std::move(d));
}

// The kind decides which stored part is used: name_ for a missing text or detail, detail_ for
// wrapped errors. The host's own status message is left out here and shows in debug only.
std::string ResponseError::message() const {
    switch (kind_) {
        case Kind::ParseXmlError:
            return "the response is invalid xml";
        case Kind::InvalidXmlStatusCode:
            return "the returned xml doc has a non 200 status code";
        case Kind::XmlRootNotFound:
            return "the returned xml doc doesn't have the root node";
        case Kind::XmlTextNotFound:
            return "the text contents of an xml node aren't present: " + name_;
        case Kind::DetailNotFound:
            return "detail was not found: " + name_;
        case Kind::ParseServerStateError:
        case Kind::ParseServerVersionError:
            return detail_;
        case Kind::ParseServerCodecModeSupport:
            return "parsing server codec mode support";
        case Kind::ParseMacError:
            return "mac: " + detail_;
        case Kind::ParseIntError:
            return "int: " + detail_;
        case Kind::ParseUuidError:
            return "uuid: " + detail_;
        case Kind::ParseHexError:
            return "hex: " + detail_;
        case Kind::ParseAddrError:
            return "addr: " + detail_;
        case Kind::ParsePem:
            return "pem: " + detail_;
        case Kind::Utf8Error:
            return "utf-8: " + detail_;
    }
    return {};
}

// Wraps detail_debug_ in the kind's name, so a server version that broke the pattern gives
// ParseServerVersionError(InvalidPattern), while names and the status message are quoted.
std::string ResponseError::debug() const {
    switch (kind_) {
        case Kind::ParseXmlError:
            return "ParseXmlError(" + detail_debug_ + ")";
        case Kind::InvalidXmlStatusCode:
            return status_message_ ? fmt::format("InvalidXmlStatusCode {{ message: Some({:?}) }}",
                                                 *status_message_)
                                   : std::string("InvalidXmlStatusCode { message: None }");
        case Kind::XmlRootNotFound:
            return "XmlRootNotFound";
        case Kind::XmlTextNotFound:
            return fmt::format("XmlTextNotFound({:?})", name_);
        case Kind::DetailNotFound:
            return fmt::format("DetailNotFound({:?})", name_);
        case Kind::ParseServerStateError:
            return "ParseServerStateError(ParseServerStateError)";
        case Kind::ParseServerVersionError:
            return "ParseServerVersionError(" + detail_debug_ + ")";
        case Kind::ParseServerCodecModeSupport:
            return "ParseServerCodecModeSupport";
        case Kind::ParseMacError:
            return "ParseMacError(" + detail_debug_ + ")";
        case Kind::ParseIntError:
            return "ParseIntError(" + detail_debug_ + ")";
        case Kind::ParseUuidError:
            return "ParseUuidError(" + detail_debug_ + ")";
        case Kind::ParseHexError:
            return "ParseHexError(" + detail_debug_ + ")";
        case Kind::ParseAddrError:
            return "ParseAddrError(" + detail_debug_ + ")";
        case Kind::ParsePem:
            return "ParsePem(" + detail_debug_ + ")";
        case Kind::Utf8Error:
            return "Utf8Error(" + detail_debug_ + ")";
    }
    return {};
}

XmlDocument::XmlDocument() : doc_(std::make_unique<pugi::xml_document>()) {}
// Defaulted here because deleting the pugi::xml_document needs its complete type. Moving transfers
// the pointer alone, so elements taken from the document stay valid under the new owner.
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;

tl::expected<XmlDocument, ResponseError> parse_xml(std::string_view text) {
    XmlDocument doc;
    // load_buffer works on its own copy, so text may go away afterwards. Naming the encoding stops
    // pugixml from guessing it. Empty input fails as well, for want of a document element.
    const pugi::xml_parse_result result =
        doc.doc_->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!result) {
        return tl::unexpected(ResponseError::xml(
            fmt::format("{} at offset {}", result.description(), result.offset)));
    }
    // pugixml keeps a DOCTYPE as a node under these options and does not fail on it, so it is
    // refused by hand. It stands beside the root element, which is why the walk stays on the top
    // level.
    for (pugi::xml_node node = doc.doc_->first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) {
            return tl::unexpected(ResponseError::xml("a document type declaration is not allowed"));
        }
    }
    return doc;
}

tl::expected<XmlElement, ResponseError> find_response_root(const XmlDocument& doc) {
    const pugi::xml_node root = first_child_named(doc.tree(), "root");
    if (!root) return tl::unexpected(ResponseError::root_not_found());
    return XmlElement(root.internal_object());
}

tl::expected<XmlElement, ResponseError> check_response_root(const XmlDocument& doc) {
    auto root = find_response_root(doc);
    if (!root) return root;
    const pugi::xml_node node = node_of(*root);
    const pugi::xml_attribute status = node.attribute("status_code");
    if (!status) return tl::unexpected(ResponseError::detail_not_found("status_code"));
    // A code that is not a number is an error of its own, apart from a missing attribute. 200 and
    // 299 pass; 401 fails and takes status_message along if that attribute exists.
    const auto code = parse_i32(status.value());
    if (!code) return tl::unexpected(ResponseError::integer(code.error()));
    if (*code >= 200 && *code <= 299) return root;
    const pugi::xml_attribute message = node.attribute("status_message");
    return tl::unexpected(ResponseError::status(
        message ? std::optional<std::string>(message.value()) : std::nullopt));
}

tl::expected<std::string_view, ResponseError> xml_child_text(XmlElement parent,
                                                             std::string_view name) {
    const pugi::xml_node child = first_child_named(node_of(parent), name);
    if (!child) return tl::unexpected(ResponseError::detail_not_found(std::string(name)));
    // The first child node decides. An empty element, or one that opens with a comment or a nested
    // element, has no text, even if text follows. Blank text counts and is returned as it is; for
    // 7, a comment, then 8, the result is 7.
    const pugi::xml_node first = child.first_child();
    if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) {
        return tl::unexpected(ResponseError::text_not_found(std::string(name)));
    }
    return std::string_view(first.value());
}

// Keeps document order and uses the same name rule as first_child_named; no match gives an empty
// vector, not an error.
std::vector<XmlElement> xml_child_elements(XmlElement parent, std::string_view name) {
    std::vector<XmlElement> found;
    for (pugi::xml_node child = node_of(parent).first_child(); child;
         child = child.next_sibling()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == name) {
            found.emplace_back(child.internal_object());
        }
    }
    return found;
}

// Tests presence alone: an empty element counts, though xml_child_text would refuse it.
bool xml_has_child(XmlElement parent, std::string_view name) {
    return static_cast<bool>(first_child_named(node_of(parent), name));
}

std::string describe(const ServerIdentifier& id) {
    return "ServerIdentifier(" + pem_debug(id.certificate) + ")";
}

// Succeeds for any body, since the text is neither parsed nor searched for a status; a request
// that uses this parser can fail only before this point.
tl::expected<UnpairResponse, ResponseError> parse_unpair_response(std::string_view) {
    return UnpairResponse{};
}

// send_request logs a parsed answer through describe at trace level, so the answer type needs an
// overload even with nothing to show.
std::string describe(const UnpairResponse&) {
    return "UnpairResponse";
}

}  // namespace tessaline::host
