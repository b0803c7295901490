/*
 * Wraps epoll and a few socket settings for the link engine. A descriptor is registered with a
 * 64-bit token that its ready events bring back, and wait_until turns an instant into a kernel
 * timeout. Poller::open must succeed before descriptors are watched or waited on.
 */
#include "link/poller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/engine.h"

namespace pelsar::link {
namespace {

// Linux cuts an oversized request to the system limit without an error, so the size has to be read
// back.
constexpr int kBufferRequest = 8 * 1024 * 1024;

}  // namespace

std::string os_error(int err) {
    return std::strerror(err);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_nodelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long long ms_between(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Picks the largest unit that gives at least one: 1500 ns becomes "1.5µs".
std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
    if (ns < 1000000000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}

std::pair<std::uint64_t, std::uint64_t> tune_socket_buffers(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferRequest, sizeof kBufferRequest);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferRequest, sizeof kBufferRequest);
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) snd = 0;
    // getsockopt overwrites the length, so it is set again for the second call.
    len = sizeof rcv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = 0;
    return {static_cast<std::uint64_t>(snd), static_cast<std::uint64_t>(rcv)};
}

tl::expected<void, std::string> Poller::open() {
    fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (fd_.get() < 0) return tl::unexpected(os_error(errno));
    return {};
}

namespace {

bool control(int poller, int op, int fd, std::uint64_t token, bool writable) {
    epoll_event ev{};
    // EPOLLET covers the whole registration: with `writable`, reads are edge-triggered too and
    // must be drained until EAGAIN.
    ev.events = EPOLLIN | (writable ? EPOLLOUT | EPOLLET : 0);
    ev.data.u64 = token;
    return ::epoll_ctl(poller, op, fd, &ev) == 0;
}

}  // namespace

bool Poller::watch(int fd, std::uint64_t token, bool writable) {
    return control(fd_.get(), EPOLL_CTL_ADD, fd, token, writable);
}

bool Poller::rewatch(int fd, std::uint64_t token, bool writable) {
    return control(fd_.get(), EPOLL_CTL_MOD, fd, token, writable);
}

void Poller::unwatch(int fd) {
    ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

int Poller::wait_until(epoll_event* ready, int room, Instant wake, Instant now) {
    // A past instant becomes zero, a poll that does not block, rather than a negative timeout.
    const auto left = wake <= now
                          ? std::chrono::nanoseconds(0)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    if (precise_wait_) {
        const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
        const int n = ::epoll_pwait2(fd_.get(), ready, room, &ts, nullptr);
        // Only a kernel without this call leads to the fallback; other failures, EINTR among them,
        // return -1 with errno set.
        if (n >= 0 || errno != ENOSYS) return n;
        // Remembered, so later waits go straight to epoll_wait. Its timeout is rounded up: 0.2 ms
        // cut to 0 would make the loop spin until the instant came.
        precise_wait_ = false;
    }
    return ::epoll_wait(
        fd_.get(), ready, room,
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void LinkContext::log(std::string line) {
    events->send(LinkEvent{LinkEvent::Log{std::move(line)}});
}

}  // namespace pelsar::link
