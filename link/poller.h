// What every part of the link engine stands on: owned descriptors, the poller that the loop waits
// on (its tokens say which part a ready descriptor belongs to), and the state the parts share.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "base/unique_fd.h"
#include "link/address.h"
#include "link/ice_agent.h"
#include "link/quic.h"

namespace pelsar::link {

class LinkEvents;

using Clock = std::chrono::steady_clock;

std::string os_error(int err);
void set_nonblocking(int fd);
void set_nodelay(int fd);
long long ms_between(Instant from, Instant to);
std::string duration_text(std::chrono::nanoseconds d);
// Asks for large send and receive buffers; answers what the kernel granted (send, receive).
std::pair<std::uint64_t, std::uint64_t> tune_socket_buffers(int fd);

// The part of the engine a token belongs to, kept in its top byte. The link socket is token 0.
enum class TokenOwner : std::uint8_t { Link = 0, Tcp = 1, Udp = 2, Stop = 3 };

class Poller {
  public:
    tl::expected<void, std::string> open();
    std::uint64_t new_token(TokenOwner owner) {
        return (static_cast<std::uint64_t>(owner) << 56) | ++next_token_;
    }
    static TokenOwner owner(std::uint64_t token) { return static_cast<TokenOwner>(token >> 56); }
    // Readability, and with `writable` edge-triggered writability as well.
    bool watch(int fd, std::uint64_t token, bool writable);
    // Changes what a watched descriptor reports, as `watch` would have set it.
    bool rewatch(int fd, std::uint64_t token, bool writable);
    void unwatch(int fd);
    // Waits until `wake` at the latest, to the microsecond where the kernel can (the QUIC timers
    // would otherwise round up to whole milliseconds), in whole milliseconds where it cannot.
    int wait_until(epoll_event* ready, int room, Instant wake, Instant now);

  private:
    UniqueFd fd_;
    bool precise_wait_ = true;
    std::uint64_t next_token_ = 0;
};

// What the engine's parts share: the poller, the connection once there is one, the channel of
// events towards the owner, and the side this end plays.
struct LinkContext {
    Poller poller;
    std::unique_ptr<QuicConnection> connection;
    std::shared_ptr<LinkEvents> events;
    IpAddress role_ip;
    bool is_client = true;

    void log(std::string line);
};

}  // namespace pelsar::link
