// link-relay: a UDP relay between a desktop and a machine with random loss, added delay and a
// pcap of what passes (the kernel here has no netem).
//   link-relay --client-side IP:PORT --server-side IP:PORT --server IP:PORT
//              [--loss PERCENT] [--seed N] [--delay-ms MS] [--pcap FILE]
// The desktop sends to the client side, which forwards from the server side to the server;
// the server's packets to the server side go back to the last desktop address seen. It prints
// "ready" once both sockets are bound. With a seed the same datagrams are dropped on every run
// that sees the same sequence of datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace {

bool parse_v4(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Non-blocking mode is required by main, which reads each socket until recvfrom fails; a blocking
// socket would hang there and stop the other direction too. The large buffers are a request that
// absorbs bursts, and the kernel may grant less.
int bound(const sockaddr_in& at) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
    return fd;
}

// Packets as raw IPv4/UDP records (link type 228), so tshark dissects them as on the wire.
class Pcap {
  public:
    // Without a path, or when the file cannot be opened, file_ stays null and write does nothing,
    // so callers need no check of their own.
    explicit Pcap(const char* path) : file_(path ? std::fopen(path, "wb") : nullptr) {
        if (!file_) return;
        // The pcap file header in host byte order. On a little-endian machine 0x00040002 is laid
        // out as major version 2 followed by minor version 4; 65535 is the longest packet a record
        // may hold.
        const std::uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 228};
        std::fwrite(header, sizeof header, 1, file_);
    }
    ~Pcap() {
        if (file_) std::fclose(file_);
    }
    // Builds the 20-byte IPv4 and 8-byte UDP headers that the socket API has already stripped,
    // then writes the record header, these 28 bytes and the payload. For 100 bytes of payload the
    // IP length is 128 and the UDP length 108.
    void write(const sockaddr_in& from, const sockaddr_in& to, const std::uint8_t* data,
               std::size_t len) {
        if (!file_) return;
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        // Bytes not set below stay zero. That includes the UDP checksum, where zero means in IPv4
        // that none was computed.
        std::uint8_t ip[28] = {0x45, 0};
        const std::uint16_t total = static_cast<std::uint16_t>(28 + len);
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        ip[8] = 64;
        ip[9] = 17;
        std::memcpy(ip + 12, &from.sin_addr, 4);
        std::memcpy(ip + 16, &to.sin_addr, 4);
        std::uint32_t sum = 0;
        // Adds the IP header as big-endian 16-bit words while its checksum bytes are still zero,
        // then folds the carries back in: 0x1a2b3 becomes 0xa2b3 + 1 = 0xa2b4. The complement is
        // stored, so this must come after all other IP fields are filled.
        for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        // Ports are copied as they are because sockaddr_in already holds them in network byte
        // order.
        std::memcpy(ip + 20, &from.sin_port, 2);
        std::memcpy(ip + 22, &to.sin_port, 2);
        const std::uint16_t ulen = static_cast<std::uint16_t>(8 + len);
        ip[24] = static_cast<std::uint8_t>(ulen >> 8);
        ip[25] = static_cast<std::uint8_t>(ulen);
        const std::uint32_t record[] = {static_cast<std::uint32_t>(tv.tv_sec),
                                        static_cast<std::uint32_t>(tv.tv_usec), total, total};
        std::fwrite(record, sizeof record, 1, file_);
        std::fwrite(ip, sizeof ip, 1, file_);
        std::fwrite(data, len, 1, file_);
        // Flushed per packet so the capture can be read while the relay runs.
        std::fflush(file_);
    }

  private:
    std::FILE* file_;
};

// Written by the signal handlers and read by main's loop; volatile sig_atomic_t is the type the
// language allows a handler to store to.
volatile sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in client_side{}, server_side{}, server{};
    bool have[3] = {};
    double loss = 0;
    int delay_ms = 0;
    std::optional<std::uint32_t> seed;
    const char* pcap_path = nullptr;
    // Options are read in pairs. An unknown name is passed over together with its value, and a
    // last argument without a partner is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--client-side")
            have[0] = parse_v4(value, client_side);
        else if (arg == "--server-side")
            have[1] = parse_v4(value, server_side);
        else if (arg == "--server")
            have[2] = parse_v4(value, server);
        else if (arg == "--loss")
            loss = std::stod(value) / 100.0;
        else if (arg == "--seed")
            seed = static_cast<std::uint32_t>(std::stoul(value));
        else if (arg == "--delay-ms")
            delay_ms = std::stoi(value);
        else if (arg == "--pcap")
            pcap_path = argv[i + 1];
    }
    if (!have[0] || !have[1] || !have[2]) {
        std::fputs(
            "kullanım: link-relay --client-side IP:PORT --server-side IP:PORT --server IP:PORT "
            "[--loss YÜZDE] [--seed N] [--delay-ms MS] [--pcap DOSYA]\n",
            stderr);
        return 2;
    }
    ::signal(SIGTERM, [](int) { g_stop = 1; });
    ::signal(SIGINT, [](int) { g_stop = 1; });
    const int a = bound(client_side);
    const int b = bound(server_side);
    if (a < 0 || b < 0) {
        std::perror("bind");
        return 1;
    }
    // Opened only after both sockets are bound, so a failed start does not overwrite an earlier
    // capture.
    Pcap pcap(pcap_path);
    std::printf("ready\n");
    std::fflush(stdout);
    std::mt19937 rng(seed ? *seed : std::random_device{}());
    std::uniform_real_distribution<double> coin(0, 1);
    struct Held {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in from, to;
        std::string data;
    };
    // Every datagram gets the same delay, so the queue is in order of due time and looking at the
    // front is enough. A delay that varied per datagram would break this.
    std::deque<Held> held;
    sockaddr_in desktop{};
    bool desktop_known = false;
    while (!g_stop) {
        // With nothing held, poll wakes every 50 ms to check g_stop. Otherwise it sleeps until the
        // front datagram is due, and not at all if that moment has passed.
        int wait = 50;
        if (!held.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                held.front().due - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        ::poll(fds, 2, wait);
        for (int side = 0; side < 2; ++side) {
            const int fd = side == 0 ? a : b;
            // Drains the socket until recvfrom has nothing more to give, so poll's own result is
            // not needed. An empty datagram returns 0 and is relayed like the others.
            for (;;) {
                std::uint8_t buf[65536];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                if (side == 0) {
                    // Updated on every datagram, even one dropped below, so replies follow the
                    // desktop when its address or port changes.
                    desktop = from;
                    desktop_known = true;
                }
                // Comes before the coin is drawn: server datagrams that arrive too early have no
                // destination and do not advance the random sequence.
                if (side == 1 && !desktop_known) continue;
                // The coin lies in [0, 1), so a loss of 0 drops nothing and 2 percent drops draws
                // below 0.02. It is drawn even without loss, one number per datagram, which ties a
                // seed to the order of arrival across both sides.
                if (coin(rng) < loss) continue;
                const int out = side == 0 ? b : a;
                const sockaddr_in to = side == 0 ? server : desktop;
                // Records what survived the loss, at arrival and before the delay. The addresses
                // are the original sender and the final receiver, so the relay's own sockets do
                // not appear as endpoints.
                pcap.write(from, to, buf, static_cast<std::size_t>(n));
                held.push_back(
                    Held{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                         out, from, to,
                         std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n))});
            }
        }
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().due <= now) {
            // A reference into the queue, valid only until pop_front, so the send has to come
            // first.
            const Held& h = held.front();
            ::sendto(h.fd, h.data.data(), h.data.size(), 0,
                     reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
            held.pop_front();
        }
    }
    // Datagrams still held when the stop signal comes are discarded, not sent.
    return 0;
}
