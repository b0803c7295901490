/*
 * Turns the machine's offer into a list of files and builds the names they may be saved under.
 * parse_offer hands each array element to parse_offer_entry, which checks the numbers and passes
 * the name through sanitize_transfer_name, so entries that come out already carry a cleaned name.
 * When a name is taken, transfer_name_candidate supplies numbered forms. Nothing is kept between
 * calls.
 */
#include "transfer_names.h"

#include <sys/stat.h>

#include <array>

#include "base/utf8.h"

namespace pelsar::stream {
namespace {

constexpr std::size_t kMaxNameChars = 200;
// Leaves room for the staging suffix (15 bytes) and a reserved-name prefix within 255 bytes.
constexpr std::size_t kMaxNameBytes = 234;

bool replaced(char32_t c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Bidirectional controls would let a name show another extension than it has.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Ignores ASCII case and expects the part before the first full stop: "nul" and "Com1" match,
// while "COM0" and "COM10" do not.
bool is_reserved_device(std::string_view base) {
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    std::string upper;
    for (char c : base) upper.push_back(ascii_upper(c));
    for (auto r : kPlain) {
        if (upper == r) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool exists_without_following(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> sanitize_transfer_name(std::string_view name) {
    // Both separators count, whichever system the name came from: "dir\a/b.txt" becomes "b.txt",
    // and "dir/" leaves nothing and is refused further down.
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    std::string out;
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < name.size() && chars < kMaxNameChars) {
        const std::size_t start = pos;
        const char32_t c = utf8::next_char(name, pos);
        if (replaced(c)) {
            out.push_back('_');
        } else {
            // next_char has moved pos past the character, so this copies its original bytes
            // unchanged.
            out.append(name.substr(start, pos - start));
        }
        ++chars;
    }
    // The character limit alone is not enough, as 200 characters can take 800 bytes. The cut steps
    // back over continuation bytes to a character boundary: with four-byte characters, 234 falls
    // inside the 59th, so end drops to 232 and 58 remain whole.
    if (out.size() > kMaxNameBytes) {
        std::size_t end = kMaxNameBytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
        // Trimming comes after the cut, because the cut itself can leave a full stop or space at
        // the end.
        out.resize(end);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    // Only the part before the first full stop decides, so "con.tar.gz" becomes "_con.tar.gz".
    // Without a full stop, the whole name is compared.
    if (is_reserved_device(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
    return out;
}

std::optional<OfferedFile> parse_offer_entry(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    auto name = entry.find("name");
    auto size = entry.find("size");
    if (id == entry.end() || name == entry.end() || size == entry.end()) return std::nullopt;
    // Checked at 64 bits, so the cast below cannot turn a larger number into another file's id.
    if (!id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFF'FFFFu) return std::nullopt;
    if (!size->is_number_unsigned() || size->get<std::uint64_t>() > kMaxTransferFileSize) {
        return std::nullopt;
    }
    if (!name->is_string()) return std::nullopt;
    auto clean = sanitize_transfer_name(name->get_ref<const std::string&>());
    if (!clean) return std::nullopt;
    return OfferedFile{std::move(*clean), static_cast<std::uint32_t>(id->get<std::uint64_t>()),
                       size->get<std::uint64_t>()};
}

std::optional<std::vector<OfferedFile>> parse_offer(std::string_view payload) {
    auto value = json::parse_strict(payload);
    if (!value) return std::nullopt;
    std::vector<OfferedFile> files;
    if (!value->is_object()) return files;
    auto list = value->find("files");
    if (list == value->end() || !list->is_array()) return files;
    for (const auto& element : *list) {
        if (auto file = parse_offer_entry(element)) {
            files.push_back(std::move(*file));
            // Counts accepted entries only; invalid ones are skipped without using up a place.
            if (files.size() == kMaxOfferEntries) break;
        }
    }
    return files;
}

std::string transfer_name_candidate(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    std::string_view stem = name;
    std::string_view extension;
    // Only the last extension is split off, so "a.tar.gz" gives "a.tar (2).gz". A leading full
    // stop starts no extension: ".profile" gives ".profile (2)".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::optional<std::filesystem::path> transfer_file_name(const std::filesystem::path& folder,
                                                        std::string_view name) {
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        auto candidate = folder / transfer_name_candidate(name, n);
        if (!exists_without_following(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace pelsar::stream
