// The core's network primitives: address text, readiness waits, UDP and TCP sockets, name lookup
// with the reachability test, the private and NAT64 address tests, and the network tuning that
// runs while a connection is up. Failures are logged through the core's log and reported as
// Winsock numbers (socket_errors.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessaline::core {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// Readiness record; the bits are the engine's own (readable/writable/error).
inline constexpr std::uint16_t kPollWantRead = 0x0300;
inline constexpr std::uint16_t kPollWantWrite = 0x0010;
inline constexpr std::uint16_t kPollReadable = 0x0100;
inline constexpr std::uint16_t kPollWritable = 0x0010;
inline constexpr std::uint16_t kPollError = 0x0001;

struct PollRecord {
    Socket socket;
    std::uint16_t events;
    std::uint16_t revents;
};

// A test port with this bit set makes the lookup test even a single result.
inline constexpr int kTestEveryAddress = 0x10000;

// Numeric address without port; IPv6 in brackets. Returns the text length.
int address_to_text(const sockaddr_storage& address, char* buffer, std::size_t capacity);
// Logs, once per stream (`logged` is cleared at its start), the first sender of `kind`
// datagrams ("video", "audio") that is not the host, with its address and port.
void log_foreign_sender(const char* kind, const sockaddr_storage& source,
                        std::atomic<bool>& logged);
// printf into a bounded buffer; -1 for a formatting error or a text that does not fit.
int bounded_format(char* buffer, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Ready count, 0 on time-out, negative on error; a negative time-out waits without limit.
int poll_sockets(PollRecord* records, int count, int timeout_ms);
int set_receive_timeout(Socket socket, int milliseconds);
// Bytes received, 0 for nothing now, negative for an error (see last_socket_error()).
int receive_udp(Socket socket, char* buffer, int size, bool wait_with_poll);
int send_in_pieces(Socket socket, const char* data, int length);
int enable_no_delay(Socket socket);
void shutdown_socket(Socket socket);
void close_socket(Socket socket);
// For a socket a library made without close-on-exec (ENet): programs started later never
// inherit it.
void keep_from_child_processes(Socket socket);

// Receive-buffer request after `refused` was turned down; none when the default must do.
std::optional<int> next_receive_buffer_size(int refused);
Socket open_udp_socket(int family, const sockaddr_storage* local, socklen_t local_length,
                       int receive_buffer_size);
Socket open_tcp_with_timeout(const sockaddr_storage& address, socklen_t length, std::uint16_t port,
                             int timeout_seconds);

int resolve_local_address(const sockaddr_storage& host, socklen_t length, std::uint16_t port,
                          sockaddr_storage& local, socklen_t& local_length);
// 0, the resolver's error (Winsock number), or -1. With `prefer_ipv4`, a name that has an IPv4
// address among its answers resolves to IPv4 only (for transports that cannot reach IPv6).
int lookup_host_address(const char* host, int family, int test_port, sockaddr_storage& address,
                        socklen_t& length, bool prefer_ipv4 = false);

bool is_private_address(const sockaddr_storage& address);

// The port of an IPv4 or IPv6 address, in host order (0 for another family).
std::uint16_t address_port(const sockaddr_storage& address);
// True when both name the same IP address, whatever their ports.
bool same_ip_address(const sockaddr_storage& a, const sockaddr_storage& b);
// The shared range 100.64.0.0/10 as well, for the lookup's NAT64 case.
bool is_private_or_shared_ipv4(const in_addr& address);
// True when `host` carries the NAT64 prefix of `synthesized` (an answer for ipv4only.arpa).
bool nat64_prefix_matches(const in6_addr& host, const in6_addr& synthesized);
bool is_nat64_address(const sockaddr_storage& address);

// Marks a stream socket's traffic as audio/video (DSCP CS5) through IP_TOS or IPV6_TCLASS.
int enable_qos_marking(Socket socket, int family);

void network_tuning_start();
void network_tuning_stop();

}  // namespace tessaline::core
