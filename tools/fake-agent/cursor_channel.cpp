/*
 * Serves one client at a time on a listening socket and writes scripted bytes to it. `start` binds
 * the socket and runs `accept_loop` on a thread of its own, which puts each new client in the
 * place of the last and sends it the opening bytes. The test's calls share the client socket and
 * the connection count with that thread under `mutex_`. The destructor joins the thread before it
 * closes the sockets.
 */
#include "cursor_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener.h"

namespace pelsar::fake_agent {

std::unique_ptr<CursorChannel> CursorChannel::start(CursorChannelConfig config,
                                                    std::string* error) {
    std::unique_ptr<CursorChannel> channel(new CursorChannel(std::move(config)));
    channel->listener_ = listen_on(channel->config_.bind_address, channel->config_.port, error);
    // Returning null destroys the half-built channel; the destructor copes with a thread never
    // started and a listener of -1.
    if (channel->listener_ < 0) return nullptr;
    // The raw pointer stays valid because the destructor joins this thread before the object goes,
    // and moving the `unique_ptr` does not move the object.
    channel->acceptor_ = std::thread([c = channel.get()] { c->accept_loop(); });
    return channel;
}

CursorChannel::~CursorChannel() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // Comes after the join, when no new client can take the place of the one closed here.
    drop_connection();
    if (listener_ >= 0) ::close(listener_);
}

void CursorChannel::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms limit lets the loop notice `stopping_` when nobody connects, so the join
        // waits about that long at most.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex_);
            if (client_ >= 0) ::close(client_);
            client_ = fd;
            ++connections_;
        }
        // Outside the block above because `send` locks the same mutex, which is not recursive.
        if (!config_.opening.empty()) send(config_.opening);
    }
}

bool CursorChannel::send(const std::string& bytes) {
    // Held until all bytes are out, so messages from two threads do not mix and the socket is not
    // closed halfway.
    std::lock_guard lock(mutex_);
    if (client_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. The flag turns a connection closed by
        // the client into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CursorChannel::drop_connection() {
    {
        std::lock_guard lock(mutex_);
        if (client_ < 0) return;
        ::shutdown(client_, SHUT_RDWR);
        ::close(client_);
        // Marks that there is no client, so a second call returns early and does not close the
        // same descriptor again.
        client_ = -1;
    }
}

bool CursorChannel::wait_closed_by_client(std::chrono::milliseconds timeout) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and polled without it, so the other calls are not held up for the
        // whole time-out.
        fd = client_;
    }
    if (fd < 0) return false;
    // The client never writes, so the only thing to read is its end of the stream.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // Zero bytes means the client has ended the stream; data or an error counts as not closed.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

int CursorChannel::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool CursorChannel::connected() const {
    std::lock_guard lock(mutex_);
    return client_ >= 0;
}

bool CursorChannel::wait_until(const std::function<bool(const CursorChannel&)>& done,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Called without the lock, so `done` can use `connected` and `connections`, which take it
    // themselves.
    while (!done(*this)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace pelsar::fake_agent
