// A listening TCP socket on an IPv4 loopback address, for the agent's channels.
#pragma once

#include <cstdint>
#include <string>

namespace pelsar::fake_agent {

// The listening socket, or -1 with the reason in `error`.
int listen_on(const std::string& address, std::uint16_t port, std::string* error);

}  // namespace pelsar::fake_agent
