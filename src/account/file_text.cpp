/*
 * Creates the parent folders before replacing the file; only the replacement's outcome reaches the
 * caller.
 */
#include "account/file_text.h"

#include "platform/file_perms.h"

namespace pelsar::account {

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    platform::create_private_dirs(path.parent_path());
    return platform::replace_file_private(path, bytes);
}

}  // namespace pelsar::account
