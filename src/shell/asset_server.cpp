/*
 * Turns a request address into an HTTP-style response taken from the embedded asset table.
 * serve_asset reduces the address to a table path, tries a short list of candidates and
 * decompresses the first hit. The content type comes from the file's leading bytes where they are
 * recognised and otherwise from the extension, with HTML as the default. HTML files also get a
 * policy header built from their script hashes, and failures become plain-text 500 responses.
 * Nothing is kept between requests; the lookup tables are constant.
 */
#include "shell/asset_server.h"

#include <array>

#include "base/log.h"
#include "base/utf8.h"

namespace pelsar::shell {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::shell::assets";

// Returns 0 to 15, for example 11 for "b" or "B", and -1 for anything else, which percent_decode
// takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: in "a%2" the "%" is at 1 and 1 + 2 is not below
        // 3, so it is copied as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits, and the loop adds the third step. Output is not scanned
                // again, so "%2541" gives "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool starts_with_bytes(std::string_view b, std::size_t offset, std::string_view magic) {
    // The size test must come first, because substr throws when the offset lies past the end.
    return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
}

using namespace std::string_view_literals;

// The patterns are written as sv literals because their length then counts embedded zero bytes; a
// plain C string would end at the first one.
struct Magic {
    std::size_t offset;
    std::string_view bytes;
    const char* type;
};

// Binary formats by their leading bytes: images, audio, video, archives, fonts, documents and
// executables. Checked in order; the first match wins.
const std::array kMagic = {
    Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Magic{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Magic{0, "GIF87a"sv, "image/gif"},
    Magic{0, "GIF89a"sv, "image/gif"},
    Magic{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Magic{0, "\x00\x00\x02\x00"sv, "image/x-icon"},
    Magic{0, "II*\x00"sv, "image/tiff"},
    Magic{0, "MM\x00*"sv, "image/tiff"},
    Magic{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Magic{0, "\xff\x0a"sv, "image/jxl"},
    Magic{4, "ftypavif"sv, "image/avif"},
    Magic{4, "ftypheic"sv, "image/heif"},
    Magic{0, "OggS"sv, "audio/ogg"},
    Magic{0, "fLaC"sv, "audio/x-flac"},
    Magic{0, "ID3"sv, "audio/mpeg"},
    Magic{0, "MThd"sv, "audio/midi"},
    Magic{4, "ftypM4A"sv, "audio/m4a"},
    Magic{0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    Magic{4, "ftypqt"sv, "video/quicktime"},
    Magic{4, "ftypisom"sv, "video/mp4"},
    Magic{4, "ftypmp41"sv, "video/mp4"},
    Magic{4, "ftypmp42"sv, "video/mp4"},
    Magic{0, "PK\x03\x04"sv, "application/zip"},
    Magic{0, "\x1f\x8b"sv, "application/gzip"},
    Magic{0, "BZh"sv, "application/x-bzip2"},
    Magic{0,
          "\xfd"
          "7zXZ\x00"sv,
          "application/x-xz"},
    Magic{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Magic{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Magic{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    Magic{257, "ustar"sv, "application/x-tar"},
    Magic{0, "wOFF"sv, "application/font-woff"},
    Magic{0, "wOF2"sv, "application/font-woff"},
    Magic{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    Magic{0, "OTTO"sv, "application/font-sfnt"},
    Magic{0, "%PDF"sv, "application/pdf"},
    Magic{0, "{\\rtf"sv, "application/rtf"},
    Magic{0,
          "\x7f"
          "ELF"sv,
          "application/x-executable"},
    Magic{0,
          "\x00"
          "asm"sv,
          "application/wasm"},
    Magic{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
};

// RIFF is a container: bytes 4 to 7 hold a size, and the name at offset 8 tells the real format.
// Empty for an unknown name.
std::string riff_type(std::string_view b) {
    if (!starts_with_bytes(b, 0, "RIFF")) return {};
    if (starts_with_bytes(b, 8, "WEBP")) return "image/webp";
    if (starts_with_bytes(b, 8, "WAVE")) return "audio/x-wav";
    if (starts_with_bytes(b, 8, "AVI ")) return "video/x-msvideo";
    return {};
}

}  // namespace

// Compares names exactly, case included, and returns the first match or null. The pointer goes
// into headers and is invalid once that vector changes.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return &v;
    }
    return nullptr;
}

// Example: "/docs/?q=1" loses its query, then its last slash, then its first one, and gives
// "docs".
std::string asset_request_path(std::string_view uri) {
    // Drop scheme and authority when the address carries them.
    if (auto sep = uri.find("://"); sep != std::string_view::npos) {
        const std::string_view rest = uri.substr(sep + 3);
        const auto slash = rest.find_first_of("/?#");
        uri = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    // Cut before decoding, so an encoded "%3F" stays part of the file name instead of starting a
    // query.
    uri = uri.substr(0, uri.find_first_of("?#"));
    if (uri.ends_with('/')) uri.remove_suffix(1);
    // Decoding can yield bytes that are not valid UTF-8; the lossy step turns them into valid text
    // before the lookup.
    std::string path = utf8::decode_lossy(percent_decode(uri));
    if (path.empty()) path = "index.html";
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
}

std::string sniff_binary_type(std::string_view bytes) {
    for (const auto& m : kMagic) {
        if (starts_with_bytes(bytes, m.offset, m.bytes)) return m.type;
    }
    if (auto riff = riff_type(bytes); !riff.empty()) return riff;
    // "BM" alone is too weak: a bitmap also carries its size and two zero reserved words.
    if (bytes.size() >= 14 && starts_with_bytes(bytes, 0, "BM") &&
        bytes.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
        return "image/bmp";
    }
    return {};
}

// Known leading bytes outrank the extension: PNG data requested as "a.js" is served as image/png.
std::string asset_content_type(std::string_view requested_path, std::string_view bytes) {
    // SVG is text with no signature in the table, so the name decides before any sniffing.
    if (requested_path.ends_with(".svg")) return "image/svg+xml";
    if (auto sniffed = sniff_binary_type(bytes); !sniffed.empty() && sniffed != "text/plain") {
        return sniffed;
    }
    const auto dot = requested_path.rfind('.');
    // Without a dot the whole path is compared, so "settings" matches no entry and ends as
    // text/html. The comparison is case-sensitive.
    const std::string_view ext =
        dot == std::string_view::npos ? requested_path : requested_path.substr(dot + 1);
    struct Entry {
        std::string_view ext;
        const char* type;
    };
    static constexpr Entry table[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    };
    for (const auto& e : table) {
        if (e.ext == ext) return e.type;
    }
    return "text/html";
}

HttpResponse serve_asset(const context::AssetTable& assets, const context::Csp& policy,
                         std::string_view uri) {
    HttpResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin",
                                  std::string(context::kAssetOrigin));
    const std::string path = asset_request_path(uri);

    // For "settings" this tries settings, settings.html, settings/index.html and finally
    // index.html, so an address that exists just as a route inside the page still loads the page.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    const context::EmbeddedFile* file = nullptr;
    std::string resolved;
    for (const auto& candidate : candidates) {
        // Table keys begin with "/", which asset_request_path has removed.
        if ((file = assets.find("/" + candidate))) {
            resolved = candidate;
            break;
        }
        log::debug(kTarget, "{} varlığı yok; sıradaki aday deneniyor", candidate);
    }
    // Fills the response already started, so the origin header set above is sent with errors too.
    auto fail = [&](std::string text) {
        log::error(kTarget, "{}", text);
        response.status = 500;
        response.content_type = "text/plain";
        response.body = std::move(text);
        return response;
    };
    if (!file) return fail("asset not found: " + path);
    auto bytes = context::AssetTable::decompress(*file);
    if (!bytes) return fail(bytes.error());

    // Tests the file found, not the path asked for: "settings" answered by settings.html must
    // still carry the policy, with the hashes of that file's scripts.
    if (resolved.ends_with(".html")) {
        response.headers.emplace_back(
            "Content-Security-Policy",
            context::page_policy(policy, assets.script_hashes_of("/" + resolved)));
    }
    response.content_type = asset_content_type(path, *bytes);
    // Moved last, since the content type above is read from these bytes.
    response.body = std::move(*bytes);
    return response;
}

}  // namespace pelsar::shell
