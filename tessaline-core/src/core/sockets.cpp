/*
 * Opens, polls, reads and writes the UDP and TCP sockets, and resolves and classifies host
 * addresses. System failures are turned into Winsock numbers through the thread's last socket
 * error, which callers read when a function returns only -1 or kInvalidSocket. Host lookup builds
 * on the timed TCP connect: it probes candidate addresses with it and keeps the first that
 * answers. The timed connect in turn rests on poll_sockets. Ports are set on copies of the
 * addresses, so the caller's input address is left as it was.
 */
#include "core/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/core_log.h"
#include "core/socket_errors.h"

namespace tessaline::core {
namespace {

// Applies to each address separately: four silent addresses can hold a lookup for about 12
// seconds.
constexpr int kTestConnectTimeoutSeconds = 3;
constexpr int kDscpAudioVideo = 40;  // CS5

void set_port(sockaddr_storage& address, std::uint16_t port) {
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    }
}

bool set_blocking(Socket socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

bool is_ipv4_literal(const char* text, in_addr& out) {
    return inet_pton(AF_INET, text, &out) == 1;
}

// Tries a TCP connection to each result in turn; the first that connects is chosen.
const addrinfo* first_reachable(const addrinfo* results, std::uint16_t port) {
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        sockaddr_storage candidate{};
        std::memcpy(&candidate, r->ai_addr, r->ai_addrlen);
        const Socket s = open_tcp_with_timeout(candidate, static_cast<socklen_t>(r->ai_addrlen),
                                               port, kTestConnectTimeoutSeconds);
        if (s != kInvalidSocket) {
            // The connection was only a probe. The returned pointer still belongs to the results
            // list and is valid until that list is freed.
            close_socket(s);
            return r;
        }
    }
    return nullptr;
}

}  // namespace

// IPv6 text gets brackets so that a port can follow it unambiguously, as in [::1]:80. Every family
// other than AF_INET6 is read as IPv4. Returns the text length, or -1 when the buffer is too
// small.
int address_to_text(const sockaddr_storage& address, char* buffer, std::size_t capacity) {
    char numeric[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, numeric,
                  sizeof numeric);
        return bounded_format(buffer, capacity, "[%s]", numeric);
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, numeric,
              sizeof numeric);
    return bounded_format(buffer, capacity, "%s", numeric);
}

void log_foreign_sender(const char* kind, const sockaddr_storage& source,
                        std::atomic<bool>& logged) {
    // The atomic exchange lets exactly one caller through, even when several threads share the
    // flag.
    if (logged.exchange(true)) return;
    // INET6_ADDRSTRLEN already includes the terminator; the two extra bytes are for the brackets.
    char text[INET6_ADDRSTRLEN + 2] = {};
    if (address_to_text(source, text, sizeof text) < 0) std::snprintf(text, sizeof text, "?");
    core_log("Dropping %s datagrams from %s:%u, which is not the host\n", kind, text,
             static_cast<unsigned>(address_port(source)));
}

int bounded_format(char* buffer, std::size_t capacity, const char* format, ...) {
    if (capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, capacity, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs. With capacity 4, "abcd" yields 4, so the
    // buffer holds "abc" and the result is -1.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) {
        buffer[capacity - 1] = '\0';
        return -1;
    }
    return n;
}

int poll_sockets(PollRecord* records, int count, int timeout_ms) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        short events = 0;
        if (records[i].events & kPollWantRead) events |= POLLIN | POLLPRI;
        if (records[i].events & kPollWantWrite) events |= POLLOUT;
        fds[i] = pollfd{records[i].socket, events, 0};
        records[i].revents = 0;
    }
    int ready;
    do {
        // Any negative timeout becomes -1, which waits without limit. A signal restarts the wait
        // rather than being reported as a failure.
        ready = ::poll(fds.data(), static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        capture_socket_error();
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        // A hang-up counts as readable, so the caller goes on to read and meets the end of the
        // stream there. Error bits are reported even if the caller asked for neither reading nor
        // writing.
        if (r & (POLLIN | POLLPRI | POLLHUP)) records[i].revents |= kPollReadable;
        if (r & POLLOUT) records[i].revents |= kPollWritable;
        if (r & (POLLERR | POLLNVAL)) records[i].revents |= kPollError;
    }
    return ready;
}

int set_receive_timeout(Socket socket, int milliseconds) {
    // 1500 ms splits into 1 s and 500000 µs. Zero means no timeout at all, so receives then block
    // until data comes.
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return capture_socket_error();
    }
    return 0;
}

// Returns the datagram's size, 0 when nothing came in time, or -1 on failure. An empty datagram
// also gives 0, so callers cannot tell it from a timeout. Without polling, the wait is governed by
// the socket's own receive timeout or blocking mode.
int receive_udp(Socket socket, char* buffer, int size, bool wait_with_poll) {
    for (;;) {
        if (wait_with_poll) {
            PollRecord record{socket, kPollWantRead, 0};
            // A quiet socket gives control back after about 100 ms, so the caller's loop can check
            // its other conditions.
            const int ready = poll_sockets(&record, 1, 100);
            if (ready <= 0) return ready;
        }
        const ssize_t n = ::recv(socket, buffer, static_cast<std::size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        const int error = capture_socket_error();
        // An ICMP port-unreachable from an earlier send shows up here; it says nothing about
        // the next datagram.
        if (error == kWsaEconnreset || error == kWsaEconnrefused) continue;
        // In this mode an expired receive timeout shows up as an error from recv, and is turned
        // into the same 0 that the polling mode returns.
        if (!wait_with_poll && (error == kWsaEwouldblock || error == kWsaEintr ||
                                error == kWsaIoPending || error == kWsaEtimedout)) {
            return 0;
        }
        return -1;
    }
}

int send_in_pieces(Socket socket, const char* data, int length) {
    constexpr int kPiece = 536;
    for (int sent = 0; sent < length;) {
        // A length of 1200 goes out as 536, 536 and 128 when each send takes its whole piece.
        const int piece = length - sent < kPiece ? length - sent : kPiece;
        ssize_t n;
        do {
            // MSG_NOSIGNAL makes a connection closed by the peer return EPIPE instead of raising
            // SIGPIPE, which by default ends the process.
            n = ::send(socket, data + sent, static_cast<std::size_t>(piece), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            capture_socket_error();
            return -1;
        }
        // send may accept less than it was offered; the next piece starts at the first byte not
        // yet taken.
        sent += static_cast<int>(n);
    }
    return length;
}

int enable_no_delay(Socket socket) {
    const int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return capture_socket_error();
    }
    return 0;
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused until
// close_socket runs.
void shutdown_socket(Socket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

void close_socket(Socket socket) {
    if (socket != kInvalidSocket) ::close(socket);
}

// Gives the next size to try after a refusal: 65536 leads to 49152, then 32768, then 32767, and
// then to nothing. Every step is smaller than the last, so the retry loop ends.
std::optional<int> next_receive_buffer_size(int refused) {
    if (refused >= 48 * 1024) return refused - 16 * 1024;
    if (refused >= 32 * 1024) return 32767;
    return std::nullopt;
}

Socket open_udp_socket(int family, const sockaddr_storage* local, socklen_t local_length,
                       int receive_buffer_size) {
    const Socket s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        core_log("socket() failed: %d\n", capture_socket_error());
        return kInvalidSocket;
    }
    sockaddr_storage bind_address{};
    socklen_t bind_length;
    if (local != nullptr) {
        std::memcpy(&bind_address, local, local_length);
        bind_length = local_length;
    } else {
        bind_address.ss_family = static_cast<sa_family_t>(family);
        bind_length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
    // Port 0 lets the system pick a free port; a port carried in the local address is dropped.
    set_port(bind_address, 0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&bind_address), bind_length) != 0) {
        const int error = capture_socket_error();
        core_log("bind() failed: %d\n", error);
        close_socket(s);
        // Stored again after the logging and closing, so the caller reads the bind failure itself.
        set_last_socket_error(error);
        return kInvalidSocket;
    }
    // Linux reports no ICMP errors on unconnected UDP sockets, so there is no reset reporting to
    // switch off here.
    if (receive_buffer_size > 0) {
        std::optional<int> size = receive_buffer_size;
        // A refused buffer size does not fail the open: once the sizes run out, the socket is
        // returned with the buffer it already had.
        while (size) {
            if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &*size, sizeof *size) == 0) break;
            const int error = capture_socket_error();
            size = next_receive_buffer_size(*size);
            if (!size) core_log("Set rcv buffer size failed: %d\n", error);
        }
    }
    return s;
}

Socket open_tcp_with_timeout(const sockaddr_storage& address, socklen_t length, std::uint16_t port,
                             int timeout_seconds) {
    const Socket s = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        core_log("socket() failed: %d\n", capture_socket_error());
        return kInvalidSocket;
    }
    // Non-blocking, so that connect returns at once and the poll below can enforce the timeout.
    set_blocking(s, false);

    // Turns path MTU discovery off, so packets may be fragmented on the way. A failure here is
    // logged and the connection still goes ahead.
    const int dont = IP_PMTUDISC_DONT;
    if (address.ss_family == AF_INET6) {
        if (setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof dont) != 0) {
            core_log("setsockopt(IPV6_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n",
                     capture_socket_error());
        }
    } else if (setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont) != 0) {
        core_log("setsockopt(IP_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n",
                 capture_socket_error());
    }

    sockaddr_storage target{};
    std::memcpy(&target, &address, length);
    set_port(target, port);

    int error = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        error = winsock_error_from_errno(errno);
        // These two mean that the attempt is under way, not that it failed.
        if (error == kWsaEwouldblock || error == kWsaEinprogress) error = 0;
    }
    if (error == 0) {
        PollRecord record{s, kPollWantWrite, 0};
        const int ready = poll_sockets(&record, 1, timeout_seconds * 1000);
        if (ready < 0) {
            error = last_socket_error();
            core_log("pollSockets() failed: %d\n", error);
        } else if (ready == 0) {
            core_log("Connection timed out after %d seconds (TCP port %u)\n", timeout_seconds,
                     static_cast<unsigned>(port));
            error = kWsaEtimedout;
        } else {
            // Writable only says that the attempt has finished. SO_ERROR tells whether it
            // succeeded, with 0 for a connection.
            int pending = 0;
            socklen_t pending_length = sizeof pending;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &pending_length);
            error = winsock_error_from_errno(pending);
            if (error == 0 && (record.revents & kPollError)) {
                // The poll flagged an error that SO_ERROR did not name. Falling back to -1 keeps
                // the value non-zero, so the socket is not returned as connected.
                error = last_socket_error() != 0 ? last_socket_error() : -1;
            }
        }
    }
    // Callers get an ordinary blocking socket; one that cannot be switched back counts as a failed
    // connection.
    if (error == 0 && !set_blocking(s, true)) error = capture_socket_error();
    if (error != 0) {
        core_log("connect() failed: %d\n", error);
        close_socket(s);
        set_last_socket_error(error);
        return kInvalidSocket;
    }
    return s;
}

int resolve_local_address(const sockaddr_storage& host, socklen_t length, std::uint16_t port,
                          sockaddr_storage& local, socklen_t& local_length) {
    const Socket s = ::socket(host.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        const int error = capture_socket_error();
        core_log("socket() failed: %d\n", error);
        return error;
    }
    sockaddr_storage target{};
    std::memcpy(&target, &host, length);
    set_port(target, port);
    // Connecting a UDP socket sends nothing. It makes the system choose a route, and with it the
    // local address that getsockname reads below.
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        const int error = capture_socket_error();
        core_log("UDP connect() failed: %d\n", error);
        close_socket(s);
        return error;
    }
    // getsockname takes the buffer size in this variable and replaces it with the address's real
    // length.
    local_length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        const int error = capture_socket_error();
        core_log("getsockname() failed: %d\n", error);
        close_socket(s);
        return error;
    }
    close_socket(s);
    return 0;
}

int lookup_host_address(const char* host, int family, int test_port, sockaddr_storage& address,
                        socklen_t& length, bool prefer_ipv4) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Leaves out address families for which this machine has no configured address.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &results);
    if (status != 0) {
        const int error = winsock_error_from_resolver(status);
        core_log("getaddrinfo(%s) failed: %d\n", host, error);
        return error;
    }
    if (results == nullptr) {
        core_log("getaddrinfo(%s) returned success without addresses\n", host);
        return -1;
    }

    // The IPv4 answers are taken from this result, not from a second lookup forced to IPv4: on
    // a machine reached only over loopback the resolver refuses that one.
    std::vector<addrinfo> ipv4_only;
    if (prefer_ipv4 && family == AF_UNSPEC) {
        for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
            // The copies are shallow: their ai_addr still points into results, which must
            // therefore stay allocated until the chosen address has been copied out.
            if (r->ai_family == AF_INET) ipv4_only.push_back(*r);
        }
        for (std::size_t i = 0; i < ipv4_only.size(); ++i) {
            // Linked in a second pass because push_back may move the elements, which would leave
            // earlier pointers dangling.
            ipv4_only[i].ai_next = i + 1 < ipv4_only.size() ? &ipv4_only[i + 1] : nullptr;
        }
    }
    // With no IPv4 answer, or no preference for one, the whole list is used.
    const addrinfo* candidates = ipv4_only.empty() ? results : ipv4_only.data();

    const bool several = candidates->ai_next != nullptr;
    in_addr literal{};
    // A private IPv4 literal that came back as one synthesised IPv6 address: the NAT64 path may
    // not reach a local host, so the address is tested and IPv4 is the fallback.
    const bool nat64_case = family == AF_UNSPEC && !several && candidates->ai_family == AF_INET6 &&
                            is_ipv4_literal(host, literal) && is_private_or_shared_ipv4(literal);
    // The low 16 bits are the port to probe; the kTestEveryAddress flag is checked on the full
    // value.
    const std::uint16_t port = static_cast<std::uint16_t>(test_port & 0xFFFF);

    const addrinfo* chosen = nullptr;
    // Without a port there is nothing to probe, so the first answer is taken untested. The last
    // branch does the same for a single ordinary answer.
    if (test_port == 0) {
        chosen = candidates;
    } else if (nat64_case || (test_port & kTestEveryAddress) || several) {
        chosen = first_reachable(candidates, port);
    } else {
        chosen = candidates;
    }

    if (chosen == nullptr && nat64_case) {
        freeaddrinfo(results);
        // Goes only one level deeper: with AF_INET as the family, nat64_case is false in the
        // second call.
        return lookup_host_address(host, AF_INET, test_port, address, length);
    }
    if (chosen == nullptr) {
        freeaddrinfo(results);
        core_log("No working addresses found for host: %s\n", host);
        return -1;
    }
    std::memset(&address, 0, sizeof address);
    // The address is copied before the list that holds it is freed.
    std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    length = static_cast<socklen_t>(chosen->ai_addrlen);
    freeaddrinfo(results);
    return 0;
}

bool is_private_or_shared_ipv4(const in_addr& address) {
    const std::uint32_t a = ntohl(address.s_addr);
    return (a & 0xFF000000u) == 0x0A000000u || (a & 0xFFF00000u) == 0xAC100000u ||
           (a & 0xFFFF0000u) == 0xC0A80000u || (a & 0xFFFF0000u) == 0xA9FE0000u ||
           (a & 0xFFC00000u) == 0x64400000u;
}

bool is_private_address(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const std::uint32_t a =
            ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
        return (a & 0xFF000000u) == 0x0A000000u || (a & 0xFFF00000u) == 0xAC100000u ||
               (a & 0xFFFF0000u) == 0xC0A80000u || (a & 0xFFFF0000u) == 0xA9FE0000u;
    }
    if (address.ss_family == AF_INET6) {
        const std::uint8_t* b = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
        // The top two bits of the second byte separate fe80::/10 from fec0::/10. Masking the
        // lowest bit of the first byte accepts both fc and fd.
        const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
        const bool site_local = b[0] == 0xFE && (b[1] & 0xC0) == 0xC0;
        const bool unique_local = (b[0] & 0xFE) == 0xFC;
        return link_local || site_local || unique_local;
    }
    return false;
}

namespace {

struct Nat64Layout {
    int prefix_bytes;  // bytes before the embedded address
    int positions[4];  // where the four IPv4 bytes sit
};

// Address formats for the prefix lengths 32, 40, 48, 56, 64 and 96; byte 8 is never used.
constexpr Nat64Layout kNat64Layouts[] = {
    {4, {4, 5, 6, 7}},   {5, {5, 6, 7, 9}},    {6, {6, 7, 9, 10}},
    {7, {7, 9, 10, 11}}, {8, {9, 10, 11, 12}}, {12, {12, 13, 14, 15}},
};

// Finds where a synthesised address carries one of the two well-known IPv4 addresses. For
// 64:ff9b::c000:aa, bytes 12 to 15 are 192, 0, 0, 170, so the layout with a 12-byte prefix is
// returned.
std::optional<Nat64Layout> find_embedding(const in6_addr& synthesized) {
    for (const std::uint8_t last : {0xAA, 0xAB}) {  // 192.0.0.170, then 192.0.0.171
        const std::uint8_t wanted[4] = {192, 0, 0, last};
        int matches = 0;
        Nat64Layout found{};
        for (const Nat64Layout& layout : kNat64Layouts) {
            bool all = true;
            for (int i = 0; i < 4; ++i) {
                all = all && synthesized.s6_addr[layout.positions[i]] == wanted[i];
            }
            if (all) {
                ++matches;
                found = layout;
            }
        }
        // More than one matching layout leaves the prefix length ambiguous, so that address yields
        // no answer and the next one is tried.
        if (matches == 1) return found;
    }
    return std::nullopt;
}

}  // namespace

bool nat64_prefix_matches(const in6_addr& host, const in6_addr& synthesized) {
    const std::optional<Nat64Layout> layout = find_embedding(synthesized);
    if (!layout) return false;
    if (std::memcmp(host.s6_addr, synthesized.s6_addr,
                    static_cast<std::size_t>(layout->prefix_bytes)) != 0) {
        return false;
    }
    // Bytes after the embedded address must agree too. A 4-byte prefix leaves bytes 8 to 15 to
    // compare; a 12-byte prefix ends at 16 and leaves none.
    const int after = layout->positions[3] + 1;
    return after >= 16 || std::memcmp(host.s6_addr + after, synthesized.s6_addr + after,
                                      static_cast<std::size_t>(16 - after)) == 0;
}

bool is_nat64_address(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // This name has only IPv4 addresses, so an IPv6 answer is one the network's resolver
    // synthesised and reveals its NAT64 prefix. The lookup blocks and is repeated on every call.
    const int status = getaddrinfo("ipv4only.arpa.", nullptr, &hints, &results);
    if (status != 0) {
        core_log("Client is not running in NAT64 environment (%d)\n",
                 winsock_error_from_resolver(status));
        return false;
    }
    if (results == nullptr) {
        core_log("getaddrinfo(ipv4only.arpa.) returned success without addresses\n");
        return false;
    }
    const in6_addr& host = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    bool nat64 = false;
    for (const addrinfo* r = results; r != nullptr && !nat64; r = r->ai_next) {
        if (r->ai_family != AF_INET6) continue;
        nat64 = nat64_prefix_matches(host,
                                     reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr);
    }
    freeaddrinfo(results);
    return nat64;
}

void keep_from_child_processes(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFD);
    // Adds the flag to those already set. Sockets opened here have it from SOCK_CLOEXEC; this
    // serves descriptors created without it.
    if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

int enable_qos_marking(Socket socket, int family) {
    // DSCP fills the upper six bits of the byte, so 40 becomes 160 and the two ECN bits stay 0.
    const int tos = kDscpAudioVideo << 2;
    const int status = family == AF_INET6
                           ? setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
                           : setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (status != 0) {
        const int error = capture_socket_error();
        core_log("Failed to mark socket traffic as audio/video: %d\n", error);
        return error;
    }
    return 0;
}

void network_tuning_start() {
    // Timer resolution and the WLAN streaming mode are Windows facilities; stream sockets get
    // their DSCP marking (enable_qos_marking) instead.
    core_log("Timer resolution tuning is not supported on this OS\n");
    core_log("WLANAPI is not supported on this OS\n");
}

void network_tuning_stop() {}

std::uint16_t address_port(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Other families have no port to read, so 0 stands for none.
    return 0;
}

// Compares addresses only, so two ports on one host are equal. An IPv4 address and its IPv6-mapped
// form differ, because the families must match first.
bool same_ip_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace tessaline::core
