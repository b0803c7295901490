// The web UI files compiled into the program: one Brotli stream per file, keyed by its URL path,
// with the script hashes the page's content security policy admits. Read-only after start-up;
// a file is decompressed only when it is asked for.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::context {

// One embedded file as the build step writes it.
struct EmbeddedFile {
    std::string_view key;                       // "/index.html"
    std::span<const unsigned char> compressed;  // one Brotli stream
    std::size_t size = 0;                       // bytes after decompression
};

class AssetTable {
  public:
    AssetTable() = default;
    // `files` must be sorted by key; `page_hashes` maps each HTML page to its inline-script hashes.
    AssetTable(std::span<const EmbeddedFile> files, std::vector<std::string> global_script_hashes,
               std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // Exact, case-sensitive lookup.
    const EmbeddedFile* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // The file's bytes; an error when the stored stream does not decode to the recorded size.
    static tl::expected<std::string, std::string> decompress(const EmbeddedFile& file);
    // find + decompress; none when the key is absent or the stream is damaged.
    std::optional<std::string> get(std::string_view key) const;

    // The global hashes followed by the page's own.
    std::vector<std::string> script_hashes_of(std::string_view page_key) const;
    const std::vector<std::string>& global_script_hashes() const { return global_hashes_; }

    std::vector<std::string_view> keys() const;
    std::size_t size() const { return files_.size(); }

  private:
    std::span<const EmbeddedFile> files_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table generated from the web UI's build output.
AssetTable embedded_assets();

}  // namespace pelsar::context
