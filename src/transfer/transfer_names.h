// Names of files the machine offers: the name check, the entries of an offer, and the free name
// in the Downloads folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelsar::stream {

inline constexpr std::uint64_t kMaxTransferFileSize = 4'294'967'296;  // 4 GiB, inclusive
inline constexpr std::size_t kMaxOfferEntries = 50;
inline constexpr int kMaxNameNumber = 999;

struct OfferedFile {
    std::string name;  // already through sanitize_transfer_name
    std::uint32_t id = 0;
    std::uint64_t size = 0;
};

// The last path component of `name`, made safe as a file name in one folder: forbidden and
// control characters (and the bidirectional controls) become "_", at most 200 characters and 234
// bytes, no trailing full stops or spaces, reserved device names prefixed with "_". None for an
// empty result. `name` is valid UTF-8.
std::optional<std::string> sanitize_transfer_name(std::string_view name);

// One element of an offer's "files" array, or none when it is not a valid entry.
std::optional<OfferedFile> parse_offer_entry(const json::Value& entry);

// The valid entries of a FileOffer payload (at most 50, in order), or none when the payload is
// not JSON.
std::optional<std::vector<OfferedFile>> parse_offer(std::string_view payload);

// The n-th candidate for `name`: the name itself for n = 1, "stem (n).ext" for n = 2..999.
std::string transfer_name_candidate(std::string_view name, int n);

// The first candidate that does not exist in `folder` (a link counts as existing, dangling or
// not), or none when the name and all numbered forms up to (999) exist.
std::optional<std::filesystem::path> transfer_file_name(const std::filesystem::path& folder,
                                                        std::string_view name);

}  // namespace pelsar::stream
