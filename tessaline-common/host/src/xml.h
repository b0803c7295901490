// Host answers: small XML documents whose element `root` carries the host's verdict in
// `status_code` (200 to 299 accepted) and the data in child elements. ResponseError
// (errors.h) is the one error of every answer parser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "numbers.h"
#include "query.h"
#include "tessaline/host/errors.h"
#include "tessaline/host/pem.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace tessaline::host {

// A parsed answer: a read-only tree of the whole text. Document type declarations are refused;
// comments and white-space text are kept so that they count where the first child is looked at.
class XmlDocument {
  public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;

    const pugi::xml_document& tree() const { return *doc_; }

  private:
    std::unique_ptr<pugi::xml_document> doc_;
    friend tl::expected<XmlDocument, ResponseError> parse_xml(std::string_view text);
};

// An element of a parsed document (valid while the document lives).
class XmlElement {
  public:
    explicit XmlElement(const void* node) : node_(node) {}
    const void* raw() const { return node_; }

  private:
    const void* node_;
};

tl::expected<XmlDocument, ResponseError> parse_xml(std::string_view text);

// The first top-level element whose local name is `root`; XmlRootNotFound otherwise.
tl::expected<XmlElement, ResponseError> find_response_root(const XmlDocument& doc);
// find_response_root, then the status check.
tl::expected<XmlElement, ResponseError> check_response_root(const XmlDocument& doc);

// The text of the first child element whose local name is `name`: its first child node, when
// that is text (CDATA included), unchanged.
tl::expected<std::string_view, ResponseError> xml_child_text(XmlElement parent,
                                                             std::string_view name);
// Every child element whose local name is `name`, in document order.
std::vector<XmlElement> xml_child_elements(XmlElement parent, std::string_view name);
// Whether such a child exists at all.
bool xml_has_child(XmlElement parent, std::string_view name);

// The host's certificate as pairing learned it.
struct ServerIdentifier {
    PemBlock certificate;
};
std::string describe(const ServerIdentifier& id);

// The `/unpair` answer: its body is not examined.
struct UnpairResponse {};
tl::expected<UnpairResponse, ResponseError> parse_unpair_response(std::string_view text);
std::string describe(const UnpairResponse&);

}  // namespace tessaline::host
