// Whole-file reads and private whole-file writes for the small files of reporting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelsar::account {

// The file's bytes; none when it can't be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates the parent folders (0700) and replaces the file (0600) atomically. False on failure.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelsar::account
