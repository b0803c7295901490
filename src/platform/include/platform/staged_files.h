// Files written under a staging name inside one folder and then moved to their final name,
// without ever following or replacing an entry that is already there.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelsar::platform {

// Opens a folder for the calls below (close the descriptor with close()).
tl::expected<int, std::string> open_folder(const std::string& path);

struct StagingFile {
    int fd = -1;       // open for writing
    std::string name;  // the name it was made under
};

// Makes a new file for writing named `stem` + `suffix`, or `stem` + " (n)" + `suffix` for the
// first n = 2..999 that nothing holds (O_CREAT|O_EXCL|O_NOFOLLOW): an entry that is already there,
// a link included, is never removed, followed or written.
tl::expected<StagingFile, std::string> create_staging_file(int folder, const std::string& stem,
                                                           std::string_view suffix);

enum class MoveOutcome { Moved, NameTaken, Failed };

// Renames `from` to `to` in the folder unless `to` exists (renameat2 with RENAME_NOREPLACE, or a
// hard link and an unlink where the file system lacks it).
MoveOutcome move_without_replacing(int folder, const std::string& from, const std::string& to);

// Marks an open file as coming from `url` (the attribute user.xdg.origin.url); false when the
// file system refuses it.
bool mark_origin(int file, const std::string& url);

}  // namespace pelsar::platform
