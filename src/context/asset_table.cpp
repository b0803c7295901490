/*
 * Looks up embedded files by binary search over a sorted span and decompresses the one asked for
 * on each call, without caching the result. The table refers to the file records and does not copy
 * them, so their storage must outlive it.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>
#include <algorithm>
#include <optional>

namespace pelsar::context {

AssetTable::AssetTable(std::span<const EmbeddedFile> files,
                       std::vector<std::string> global_script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : files_(files),
      global_hashes_(std::move(global_script_hashes)),
      page_hashes_(std::move(page_hashes)) {}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be another: asking
    // for "/b" among "/a" and "/c" lands on "/c".
    if (it == files_.end() || it->key != key) return nullptr;
    return &*it;
}

tl::expected<std::string, std::string> AssetTable::decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    std::size_t decoded = file.size;
    // A stream that decodes to more than the recorded size fails for lack of room.
    const auto result =
        BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    // `decoded` goes in as the room available and comes back as the bytes written. A stream of 8
    // bytes recorded as 10 decodes successfully, so only the size comparison catches it.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
        return tl::unexpected("embedded file " + std::string(file.key) + " does not decode");
    }
    return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const EmbeddedFile* file = find(key);
    if (!file) return std::nullopt;
    auto bytes = decompress(*file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A page without an entry gets just the global hashes.
std::vector<std::string> AssetTable::script_hashes_of(std::string_view page_key) const {
    std::vector<std::string> out = global_hashes_;
    if (auto it = page_hashes_.find(page_key); it != page_hashes_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(files_.size());
    for (const auto& f : files_) out.push_back(f.key);
    return out;
}

}  // namespace pelsar::context
