// Offered names and offer entries on arbitrary bytes: every accepted name is one safe file name
// that still fits 255 bytes with the staging suffix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "transfer_names.h"

using namespace pelsar;
using namespace pelsar::stream;

namespace {

void check(const std::string& name) {
    if (name.empty() || name.size() + 15 > 255 || !utf8::is_valid(name)) std::abort();
    if (name.back() == '.' || name.back() == ' ' || name == "..") std::abort();
    for (unsigned char c : name) {
        if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|' || c == 0x7F) {
            std::abort();
        }
    }
    if (transfer_name_candidate(name, 999).size() > 255) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (utf8::is_valid(text)) {
        if (auto name = sanitize_transfer_name(text)) check(*name);
    }
    if (auto offer = parse_offer(text)) {
        if (offer->size() > kMaxOfferEntries) std::abort();
        for (const auto& file : *offer) {
            check(file.name);
            if (file.size > kMaxTransferFileSize) std::abort();
        }
    }
    return 0;
}
