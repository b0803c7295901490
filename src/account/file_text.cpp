#include "account/file_text.h"

#include <fstream>
#include <sstream>

#include "platform/file_perms.h"

namespace pelsar::account {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    platform::create_private_dirs(path.parent_path());
    return platform::replace_file_private(path, bytes);
}

}  // namespace pelsar::account
