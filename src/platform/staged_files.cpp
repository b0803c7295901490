/*
 * Creates files in a folder under names not yet in use, and moves them there without overwriting.
 * Names are resolved against an open folder descriptor, and the kernel settles a name clash in the
 * same call that takes the name. Failures come back as system error text, an outcome value or
 * false.
 */
#include "platform/staged_files.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace pelsar::platform {
namespace {

std::string errno_text(int error) {
    return std::system_category().message(error);
}

}  // namespace

tl::expected<int, std::string> open_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno_text(errno));
    return fd;
}

tl::expected<StagingFile, std::string> create_staging_file(int folder, const std::string& stem,
                                                           std::string_view suffix) {
    constexpr int kLastNumber = 999;
    for (int n = 1; n <= kLastNumber; ++n) {
        // Stem "a" with suffix ".txt" tries "a.txt" first, then "a (2).txt", up to "a (999).txt".
        std::string name = stem;
        if (n > 1) name += " (" + std::to_string(n) + ")";
        name += suffix;
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return StagingFile{fd, std::move(name)};
        // Only a taken name leads to the next number; another error ends the search at once.
        if (errno != EEXIST) return tl::unexpected(errno_text(errno));
    }
    return tl::unexpected(errno_text(EEXIST));
}

MoveOutcome move_without_replacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return MoveOutcome::Moved;
    }
    if (errno == EEXIST) return MoveOutcome::NameTaken;
    // These are the errors of a kernel or file system without RENAME_NOREPLACE. The hard link
    // below keeps the same rule, since linkat also fails with EEXIST on a taken name.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return MoveOutcome::Failed;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        return errno == EEXIST ? MoveOutcome::NameTaken : MoveOutcome::Failed;
    }
    ::unlinkat(folder, from.c_str(), 0);
    return MoveOutcome::Moved;
}

bool mark_origin(int file, const std::string& url) {
    return ::fsetxattr(file, "user.xdg.origin.url", url.data(), url.size(), 0) == 0;
}

}  // namespace pelsar::platform
