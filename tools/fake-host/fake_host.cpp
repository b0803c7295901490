#include "fake_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/thread.h"

namespace pelsar::fakehost {
namespace {

tl::expected<std::pair<int, std::uint16_t>, std::string> bound_tcp_socket(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        return tl::unexpected("not an IPv4 address: " + address);
    }
    const in_addr_t host = ntohl(sa.sin_addr.s_addr);
    if ((host >> 24) != 127) return tl::unexpected("the fake host binds loopback only: " + address);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const std::string why = std::strerror(errno);
        ::close(s);
        return tl::unexpected("bind: " + why);
    }
    socklen_t length = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
    return std::pair{s, ntohs(sa.sin_port)};
}

}  // namespace

tl::expected<std::unique_ptr<FakeHost>, std::string> FakeHost::start(FakeHostConfig config) {
    std::unique_ptr<FakeHost> host(new FakeHost(std::move(config)));
    auto closing = bound_tcp_socket(host->config_.bind_address);
    if (!closing) return tl::unexpected(closing.error());
    host->closing_socket_ = closing->first;
    host->closing_port_ = closing->second;
    if (::listen(host->closing_socket_, 16) != 0) {
        return tl::unexpected(fmt::format("listen: {}", std::strerror(errno)));
    }
    auto unreachable = bound_tcp_socket(host->config_.bind_address);
    if (!unreachable) return tl::unexpected(unreachable.error());
    host->unreachable_socket_ = unreachable->first;
    host->unreachable_port_ = unreachable->second;
    if (::pipe2(host->wake_pipe_, O_CLOEXEC) != 0) {
        return tl::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    }
    host->acceptor_ = std::thread([h = host.get()] { h->accept_loop(); });
    return host;
}

FakeHost::~FakeHost() {
    if (acceptor_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_pipe_[1], &stop, 1);
        acceptor_.join();
    }
    for (const int fd : {closing_socket_, unreachable_socket_, wake_pipe_[0], wake_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string FakeHost::rtsp_session_url(std::uint16_t port) const {
    return fmt::format("rtsp://{}:{}", config_.bind_address, port);
}

void FakeHost::accept_loop() {
    pelsar::set_current_thread_name("FakeHostAccept");
    for (;;) {
        pollfd fds[2] = {{closing_socket_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(closing_socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) ::close(client);
        }
    }
}

}  // namespace pelsar::fakehost
