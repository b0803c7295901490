/*
 * Finds or makes the private runtime folder, and passes "show yourself" signals over a UNIX
 * datagram socket. One process binds the socket with ShowSignal::create and loops on wait();
 * others call the static send() with the same path. create() removes whatever is at the path, so
 * the instance lock must be held first.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pelsar::platform {
namespace {

// The folder must be a real directory of ours that nobody else can enter.
int check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat, not stat, so that a link to a suitable folder is refused as well.
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return EACCES;
    // Any group or other bit refuses the folder: 0755 & 0077 is 0055, while 0700 leaves 0.
    if ((st.st_mode & 0077) != 0) return EACCES;
    return 0;
}

tl::expected<std::filesystem::path, int> ensure_private_dir(const std::filesystem::path& dir) {
    // An existing entry is no error yet; the check below decides whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
    if (int err = check_private_dir(dir)) return tl::unexpected(err);
    return dir;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The path and its closing NUL must both fit, so a path as long as sun_path is already too
    // long.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

}  // namespace

tl::expected<std::filesystem::path, int> instance_runtime_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        // An unsuitable XDG_RUNTIME_DIR leads to /tmp, but once it passes, a failure on its
        // "pelsar" folder is returned without trying /tmp.
        if (check_private_dir(runtime) == 0)
            return ensure_private_dir(std::filesystem::path(runtime) / "pelsar");
    }
    return ensure_private_dir(std::filesystem::path("/tmp") /
                              ("pelsar-" + std::to_string(::getuid())));
}

tl::expected<std::shared_ptr<ShowSignal>, int> ShowSignal::create(
    const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return tl::unexpected(ENAMETOOLONG);
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return tl::unexpected(errno);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return tl::unexpected(errno);
    ::chmod(path.c_str(), 0600);
    return std::make_shared<ShowSignal>(std::move(fd), path);
}

bool ShowSignal::send(const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return false;
    // Non-blocking, so a full queue at the receiver gives false instead of stalling the sender.
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const char byte = 1;
    return ::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1;
}

bool ShowSignal::wait() {
    char buf[16];
    while (true) {
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        return false;  // error, or shut down by close()
    }
    // Drains without blocking: three signals queued together make wait() return true once.
    while (::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return true;
}

// Shuts the socket down but leaves the descriptor open, so its number cannot be reused while
// another thread is blocked on it in wait().
void ShowSignal::close() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace pelsar::platform
