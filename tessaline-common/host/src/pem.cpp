/*
 * Reads and writes PEM text and gives a form of it fit for logs. Parsing walks the text line by
 * line: it looks for a begin line, collects headers, joins the base64 lines and decodes them once
 * the matching end line is found. Writing produces the same layout, so a written block can be
 * parsed again. Base64 itself is left to OpenSSL's block functions, and the code around them
 * handles padding and line breaks.
 */
#include "tessaline/host/pem.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <memory>

namespace tessaline::host {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineWidth = 64;

// Splits off the next line without its CR LF or LF.
bool next_line(std::string_view& text, std::string_view& line) {
    // Returns false only when no text is left. A last line without a line feed is still delivered,
    // and "a\n" gives one line, not two.
    if (text.empty()) return false;
    const std::size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

tl::expected<std::vector<std::uint8_t>, PemError> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return tl::unexpected(PemError{"base64 length is not a multiple of 4"});
    // Four characters give three bytes, and EVP_DecodeBlock counts padding as zero bytes. "TQ=="
    // therefore returns 3, and the two "=" are subtracted below to leave one byte.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return tl::unexpected(PemError{"invalid base64 data"});
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    // "=" may only stand at the end.
    if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
        return tl::unexpected(PemError{"invalid base64 padding"});
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace

// Goes by the tag alone, so "RSA PRIVATE KEY" and "PRIVATE KEY" both match. pem_debug relies on it
// to decide what to hide.
bool PemBlock::holds_key() const {
    return tag.find("PRIVATE KEY") != std::string::npos;
}

// Lines before the first begin line are skipped, and whatever follows its end line is not read, so
// one block is returned even if the text holds several.
tl::expected<PemBlock, PemError> pem_parse(std::string_view text) {
    std::string_view line;
    PemBlock block;
    for (;;) {
        if (!next_line(text, line)) return tl::unexpected(PemError{"no PEM begin line"});
        line = trim_blanks(line);
        if (line.substr(0, kBegin.size()) == kBegin &&
            line.size() >= kBegin.size() + kDashes.size() &&
            line.substr(line.size() - kDashes.size()) == kDashes) {
            block.tag = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
            break;
        }
    }
    std::string base64;
    bool in_headers = true;
    bool saw_header = false;
    for (;;) {
        if (!next_line(text, line)) return tl::unexpected(PemError{"no PEM end line"});
        line = trim_blanks(line);
        if (line.substr(0, kEnd.size()) == kEnd) {
            // The end line must repeat the tag exactly, including the closing dashes.
            const std::string expected = std::string(kEnd) + block.tag + std::string(kDashes);
            if (line != expected)
                return tl::unexpected(PemError{"PEM end line does not match its begin line"});
            break;
        }
        if (in_headers) {
            // Base64 has no colon, so a colon marks a header. The split is at the first one:
            // "Proc-Type: 4,ENCRYPTED" gives "Proc-Type" and "4,ENCRYPTED". After the first line
            // without a colon, later lines count as data.
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                block.headers.emplace_back(trim_blanks(line.substr(0, colon)),
                                           trim_blanks(line.substr(colon + 1)));
                saw_header = true;
                continue;
            }
            in_headers = false;
            if (line.empty() && saw_header) continue;  // the blank line after the headers
        }
        base64.append(line);
    }
    auto contents = base64_decode(base64);
    if (!contents) return tl::unexpected(contents.error());
    block.contents = std::move(*contents);
    return block;
}

// The layout is fixed at CR LF line ends and 64 characters per line. The phase 1 request sends
// this text byte for byte.
std::string pem_write(const PemBlock& block) {
    std::string out;
    out.append(kBegin).append(block.tag).append(kDashes).append("\r\n");
    for (const auto& [name, value] : block.headers)
        out.append(name).append(": ").append(value).append("\r\n");
    if (!block.headers.empty()) out.append("\r\n");
    // Rounds up to whole groups: 100 bytes need 4 * 34 = 136 characters, written as lines of 64,
    // 64 and 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
    // terminator.
    std::string base64(4 * ((block.contents.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                  block.contents.data(), static_cast<int>(block.contents.size()));
    base64.resize(static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < base64.size(); at += kLineWidth) {
        out.append(std::string_view(base64).substr(at, kLineWidth)).append("\r\n");
    }
    out.append(kEnd).append(block.tag).append(kDashes).append("\r\n");
    return out;
}

// Tag and headers are printed in full; contents appear as a byte count, or as "<redacted>" for a
// key.
std::string pem_debug(const PemBlock& block) {
    std::string headers;
    for (const auto& [name, value] : block.headers) {
        if (!headers.empty()) headers += ", ";
        headers += fmt::format("({:?}, {:?})", name, value);
    }
    const std::string contents = block.holds_key() ? std::string("<redacted>")
                                                   : fmt::format("{} bytes", block.contents.size());
    return fmt::format("Pem {{ tag: {:?}, headers: [{}], contents: {} }}", block.tag, headers,
                       contents);
}

}  // namespace tessaline::host
