/*
 * Reads whole files, and creates or tightens files and folders so that only their owner can use
 * them. make_private_tree hands a missing folder to create_private_dirs and otherwise walks the
 * existing tree; replace_file_private writes beside its target and renames. Failures come back as
 * false or nullopt.
 */
#include "platform/file_perms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "platform/random.h"

namespace pelsar::platform {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // An empty file inserts nothing, which marks `bytes` as failed but not `in`, so the result is
    // an empty string, not nullopt.
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    // An existing folder is accepted with its mode unchanged.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // The parent's result is not needed: if it could not be made, the mkdir below fails too. The
    // comparison stops the recursion at "/", which is its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) create_private_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // EEXIST is success when the entry is a folder: another process made it meanwhile, or `dir`
    // was "x/y/", whose parent "x/y" the recursion just made.
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_private_tree(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return create_private_dirs(dir);
    if (!S_ISDIR(st.st_mode)) return false;
    bool ok = true;
    auto restrict = [&ok](const std::filesystem::path& path, const struct stat& s) {
        // Entries of other users are skipped without counting as a failure.
        if (s.st_uid != ::getuid()) return;
        const mode_t wanted = S_ISDIR(s.st_mode) ? 0700 : 0600;
        if ((s.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) ok = false;
    };
    // The top folder comes first, so that its owner can list it in the walk below.
    restrict(dir, st);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
        if (S_ISDIR(entry.st_mode) || S_ISREG(entry.st_mode)) restrict(it->path(), entry);
    }
    return ok && !ec;
}

bool restrict_file_to_user(const std::filesystem::path& file) {
    // Owner check and mode change both go through one descriptor, so they concern the same file
    // even if the name is moved meanwhile.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && st.st_uid == ::getuid() && ::fchmod(fd.get(), 0600) == 0;
}

bool replace_file_private(const std::filesystem::path& file, std::string_view bytes) {
    std::uint8_t salt[4] = {};
    (void)fill_random(salt);  // a name clash only fails this write (O_EXCL)
    // Salt bytes 1, 2, 3, 4 give 0x04030201, so "a.json" is written as ".a.json.67305985.tmp".
    const std::uint32_t tag = salt[0] | salt[1] << 8 | salt[2] << 16 | std::uint32_t{salt[3]} << 24;
    const std::filesystem::path tmp =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(tag) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;  // a failed close can be a failed write
    if (ok && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace pelsar::platform
