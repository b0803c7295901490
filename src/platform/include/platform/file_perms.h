// Whole-file reads, and files that hold anything private: created 0600 from their first byte,
// in 0700 folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelsar::platform {

// The file's bytes; none when it can't be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates `dir` and its missing parents; the folders this call creates are 0700.
bool create_private_dirs(const std::filesystem::path& dir);

// Makes `dir` a private tree: created 0700 when missing; when it exists, every folder in it
// (itself included) that the current user owns becomes 0700 and every file 0600. Links are not
// followed. False when the folder cannot be made or a mode cannot be set.
bool make_private_tree(const std::filesystem::path& dir);

// Limits an existing file to its owner (mode 0600) when the current user owns it.
bool restrict_file_to_user(const std::filesystem::path& file);

// Writes `bytes` to a new 0600 temporary file beside `file`, then renames it over `file`, so a
// reader sees the old content or the new one, never a part. The parent must exist.
bool replace_file_private(const std::filesystem::path& file, std::string_view bytes);

}  // namespace pelsar::platform
