// Whole-file reads and private whole-file writes for the small files of reporting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_perms.h"

namespace pelsar::account {

using platform::read_file_bytes;

// Creates the parent folders (0700) and replaces the file (0600) atomically. False on failure.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelsar::account
