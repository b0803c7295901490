/*
 * Plays a streaming host on a loopback address: it answers RTSP, receives control and input
 * messages, and sends control messages and audio back. start() opens every socket and then
 * launches one thread per loop; the version string decides message numbers, framing and whether
 * control runs over ENet or TCP. The loops append what they receive to lists guarded by mutex_ and
 * signal changed_, which wait_until() sleeps on. The client's ANNOUNCE body is kept among those
 * requests and read again later for the video offer, the control IV format and the audio
 * parameters, so audio can be sent only after it. enet_mutex_ separately guards the control ENet
 * host and its peer.
 */
#include "fake_host.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/thread.h"

namespace pelsar::fakehost {

// What the host of one generation expects and sends on its control stream.
struct FakeHost::Generation {
    // The message type numbers on the wire. The constants below fill these fields by position, so
    // a field moved or inserted here shifts every table.
    std::uint16_t start_a, start_b, invalidate, input;
    std::uint16_t termination, rumble, hdr, led;
    // Selects the framing in open_control_packet() and send_control(): a sequence number, a GCM
    // tag and ciphertext when true, a bare type and payload when false.
    bool encrypted;
};

namespace {

// Fills the slot of a message that a generation's table has no number for.
constexpr std::uint16_t kNone = 0xFFFF;
constexpr FakeHost::Generation kGen3{0x1407, 0x1410, 0x1404, kNone, kNone,
                                     kNone,  kNone,  kNone,  false};
constexpr FakeHost::Generation kGen4{0x0606, 0x0609, 0x0604, kNone, kNone,
                                     kNone,  kNone,  kNone,  false};
constexpr FakeHost::Generation kGen5{0x0305, 0x0307, 0x0301, 0x0207, kNone,
                                     kNone,  kNone,  kNone,  false};
// Also used for major 6, since the constructor falls back to it. The start and invalidate numbers
// are those of kGen5, but input has a different one.
constexpr FakeHost::Generation kGen7{0x0305, 0x0307, 0x0301, 0x0206, 0x0100,
                                     0x010B, 0x010E, kNone,  false};
// Shares start_b, invalidate, input, rumble and HDR numbers with kGen7; start_a and termination
// differ, and an LED message is added.
constexpr FakeHost::Generation kGen7Encrypted{0x0302, 0x0307, 0x0301, 0x0206, 0x0109,
                                              0x010B, 0x010E, 0x5502, true};
constexpr std::uint16_t kTcpControlPort = 47995;
constexpr std::uint16_t kTcpInputPort = 35043;

// Fields missing from the text stay 0. The fourth one may be negative, and the FakeHost
// constructor takes that as the sign of a Sunshine host.
struct Version {
    int major = 0, minor = 0, patch = 0, fourth = 0;
    // Compares field by field and stops at the first difference: 7.2.0 is at least 7.1.431 because
    // minor 2 > 1 settles it before patch is looked at. The fourth field plays no part.
    bool at_least(int a, int b, int c) const {
        if (major != a) return major > a;
        if (minor != b) return minor > b;
        return patch >= c;
    }
};

// "7.1.431.-1" gives 7, 1, 431 and -1. sscanf stops at the first field it cannot read, so a
// shorter text leaves the remaining fields at 0.
Version parse_version(const std::string& text) {
    Version v;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &v.major, &v.minor, &v.patch, &v.fourth);
    return v;
}

tl::expected<sockaddr_in, std::string> loopback(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        return tl::unexpected("not an IPv4 address: " + address);
    }
    // The address is in network order, so it is swapped before its top byte is compared. Any
    // 127.x.y.z passes, which lets several hosts run side by side on different addresses.
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        return tl::unexpected("the fake host binds loopback only: " + address);
    return sa;
}

// Returns a socket that is bound but not yet listening, with its real port. The caller owns the
// descriptor and decides whether to call listen().
tl::expected<std::pair<int, std::uint16_t>, std::string> bound_tcp_socket(
    const std::string& address, std::uint16_t port = 0) {
    auto sa = loopback(address, port);
    if (!sa) return tl::unexpected(sa.error());
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    // Lets a fixed port be bound again while connections of an earlier host still linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
        // The text is taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(s);
        return tl::unexpected(fmt::format("bind {}:{}: {}", address, port, why));
    }
    // With port 0 the kernel picks a free port, so the number is read back from the socket.
    socklen_t length = sizeof *sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&*sa), &length);
    return std::pair{s, ntohs(sa->sin_port)};
}

// Loops because a stream socket may deliver fewer bytes than asked for. False means the peer
// closed, an error occurred or a receive timeout ran out; part of the buffer may have been filled
// by then.
bool read_exactly(int s, void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(int s, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole process. On an error the rest of the data is
        // dropped without a report.
        const ssize_t r = ::send(s, p + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        sent += static_cast<std::size_t>(r);
    }
}

// Waits for a connection on `listener` unless `wake` fires first.
int accept_or_wake(int listener, int wake) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Tested before the listener, so a stop wins over a connection that arrives at the same
        // moment. The loops never read the byte out of the pipe, so a single write wakes every
        // thread that polls it.
        if (fds[1].revents != 0) return -1;
        if (fds[0].revents & POLLIN) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
}

bool readable_or_wake(int s, int wake) {
    for (;;) {
        pollfd fds[2] = {{s, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        // Any event counts, hangup and error included: the read that follows then fails and ends
        // the caller's loop, where a test for POLLIN alone could spin.
        if (fds[0].revents != 0) return true;
    }
}

// Splits a request head into its first line and headers. "SETUP streamid=video RTSP/1.0" becomes
// method SETUP, target streamid=video and protocol RTSP/1.0. Each line, the last header included,
// must still have its CRLF. A first line with fewer than two spaces or a header without ": "
// rejects the whole request.
std::optional<RtspRequest> parse_request(const std::string& head) {
    RtspRequest r;
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string::npos) return std::nullopt;
    const std::string first = head.substr(0, line_end);
    const std::size_t s1 = first.find(' ');
    const std::size_t s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 == std::string::npos) return std::nullopt;
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    r.protocol = first.substr(s2 + 1);
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        line_end = head.find("\r\n", at);
        if (line_end == std::string::npos || line_end == at) break;
        const std::string line = head.substr(at, line_end - at);
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) return std::nullopt;
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = line_end + 2;
    }
    return r;
}

// A missing or non-numeric header gives 0, which callers treat as a request without a body.
std::size_t content_length(const RtspRequest& r) {
    const auto value = r.header("Content-length");
    return value ? static_cast<std::size_t>(std::strtoul(value->c_str(), nullptr, 10)) : 0;
}

// The 12-byte GCM IV of an RTSP message: the sequence in little-endian order, zeros, then the
// direction ('C' from the client, 'H' from the host) and 'R'. Sequence 0x0102 starts with 02 01 00
// 00. Control messages may use the same key and layout but end in 'C', which keeps the two kinds
// of IV apart.
Bytes rtsp_iv(std::uint32_t sequence, char direction) {
    Bytes iv(12, 0);
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    iv[10] = static_cast<std::uint8_t>(direction);
    iv[11] = 'R';
    return iv;
}

}  // namespace

// Returns the first header of that name. The comparison is exact, upper and lower case included.
std::optional<std::string> RtspRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Derives everything that depends on the version and the input key. No socket is opened here;
// start() does that, because it can report a failure.
FakeHost::FakeHost(FakeHostConfig config) : config_(std::move(config)) {
    const Version v = parse_version(config_.app_version);
    major_ = v.major;
    sunshine_ = v.fourth < 0;
    if (v.major == 3) {
        generation_ = &kGen3;
    } else if (v.major == 4) {
        generation_ = &kGen4;
    } else if (v.major == 5) {
        // Major 5 ignores the rest of the version. From here on, anything at or above 7.1.431 gets
        // the encrypted table and everything else kGen7, so 7.1.430 and 7.1.431 speak different
        // protocols.
        generation_ = &kGen5;
    } else if (v.at_least(7, 1, 431)) {
        generation_ = &kGen7Encrypted;
    } else {
        generation_ = &kGen7;
    }
    // The key id goes into the IV in big-endian order: 0x01020304 gives the bytes 01 02 03 04.
    // This IV starts both the CBC chain below and the GCM chain in on_input_payload().
    input_iv_[0] = static_cast<std::uint8_t>(config_.input_key_id >> 24);
    input_iv_[1] = static_cast<std::uint8_t>(config_.input_key_id >> 16);
    input_iv_[2] = static_cast<std::uint8_t>(config_.input_key_id >> 8);
    input_iv_[3] = static_cast<std::uint8_t>(config_.input_key_id);
    input_cbc_ = std::make_unique<CbcChain>(config_.input_key, input_iv_);
}

// Opens everything in an order where each later step can use the ports of earlier ones. Each
// handle is stored in the host as soon as it exists, so an early return lets the destructor
// release what was opened so far.
tl::expected<std::unique_ptr<FakeHost>, std::string> FakeHost::start(FakeHostConfig config) {
    std::unique_ptr<FakeHost> host(new FakeHost(std::move(config)));
    FakeHost& h = *host;
    auto closing = bound_tcp_socket(h.config_.bind_address);
    if (!closing) return tl::unexpected(closing.error());
    h.closing_socket_ = closing->first;
    h.closing_port_ = closing->second;
    // Bound but never listened on: the port stays reserved, and a TCP connection to it is refused.
    // The closing socket, by contrast, accepts a client and then hangs up on it.
    auto unreachable = bound_tcp_socket(h.config_.bind_address);
    if (!unreachable) return tl::unexpected(unreachable.error());
    h.unreachable_socket_ = unreachable->first;
    h.unreachable_port_ = unreachable->second;
    auto rtsp = bound_tcp_socket(h.config_.bind_address, h.config_.rtsp_port);
    if (!rtsp) return tl::unexpected(rtsp.error());
    h.rtsp_socket_ = rtsp->first;
    h.rtsp_port_ = rtsp->second;
    if (::listen(h.closing_socket_, 16) != 0 || ::listen(h.rtsp_socket_, 16) != 0) {
        return tl::unexpected(fmt::format("listen: {}", std::strerror(errno)));
    }
    if (::pipe2(h.wake_pipe_, O_CLOEXEC) != 0)
        return tl::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    auto audio = AudioSender::start(h.config_.bind_address, h.config_.audio_port);
    if (!audio) return tl::unexpected(audio.error());
    h.audio_ = std::move(*audio);

    const Version v = parse_version(h.config_.app_version);
    // Dereferenced below without a test, since bound_tcp_socket() has already accepted the same
    // address.
    auto address = loopback(h.config_.bind_address, 0);
    if (enet_initialize() != 0) return tl::unexpected(std::string("enet_initialize failed"));
    // These versions also speak RTSP over ENet: 7.1.403 does, 7.1.404 does not. The ENet host
    // takes the same port number as the TCP listener, which works because UDP ports are a separate
    // space.
    if (v.major >= 5 && v.major <= 7 && v.patch < 404) {
        ENetAddress a{address->sin_addr.s_addr, h.rtsp_port_};
        auto* rtsp = enet_host_create(&a, 4, 1, 0, 0);
        if (rtsp == nullptr)
            return tl::unexpected(fmt::format("bind {}:{} (UDP, RTSP): {}", h.config_.bind_address,
                                              h.rtsp_port_, std::strerror(errno)));
        ::fcntl(rtsp->socket, F_SETFD, FD_CLOEXEC);
        h.rtsp_enet_ = rtsp;
    }
    if (v.major >= 5) {
        ENetAddress a{address->sin_addr.s_addr, h.config_.control_port};
        // Room for four peers with 48 channels each; the zeros leave the bandwidth unlimited.
        // control_enet_loop() reports a client that connects with a different channel count.
        auto* control = enet_host_create(&a, 4, 48, 0, 0);
        if (control == nullptr)
            return tl::unexpected(fmt::format("bind {}:{} (UDP, control): {}",
                                              h.config_.bind_address, h.config_.control_port,
                                              std::strerror(errno)));
        ::fcntl(control->socket, F_SETFD, FD_CLOEXEC);  // like every socket of this host
        h.control_enet_ = control;
        h.control_port_ = control->address.port;
    } else {
        // Hosts below major 5 listen on fixed ports; tests give each such host its own address.
        auto control = bound_tcp_socket(h.config_.bind_address, kTcpControlPort);
        if (!control) return tl::unexpected(control.error());
        h.control_tcp_socket_ = control->first;
        auto input = bound_tcp_socket(h.config_.bind_address, kTcpInputPort);
        if (!input) return tl::unexpected(input.error());
        h.input_tcp_socket_ = input->first;
        ::listen(h.control_tcp_socket_, 4);
        ::listen(h.input_tcp_socket_, 4);
        h.control_port_ = kTcpControlPort;
    }

    // The sender gets a callback rather than an offer, because the client's ANNOUNCE has not
    // arrived yet at this point.
    auto video = VideoSender::start(h.config_.video, h.config_.bind_address, h.config_.video_port,
                                    h.config_.app_version, h.config_.input_key,
                                    [&h] { return h.video_offer(); });
    if (!video) return tl::unexpected(video.error());
    h.video_ = std::move(*video);
    // SETUP replies quote this value, so it has to hold the port really bound before accept_loop()
    // starts.
    h.config_.video_port = h.video_->port();

    // Threads start last, when nothing can fail any more and all they touch is in place. They hold
    // a reference to the heap object, which stays put when the unique_ptr is returned.
    h.threads_.emplace_back([&h] { h.accept_loop(); });
    if (h.rtsp_enet_ != nullptr) h.threads_.emplace_back([&h] { h.rtsp_enet_loop(); });
    if (h.control_enet_ != nullptr) h.threads_.emplace_back([&h] { h.control_enet_loop(); });
    if (h.control_tcp_socket_ >= 0) {
        h.threads_.emplace_back([&h] { h.control_tcp_loop(); });
        h.threads_.emplace_back([&h] { h.input_tcp_loop(); });
    }
    return host;
}

// Also runs on a host that start() gave up halfway, so each handle is tested before it is
// released.
FakeHost::~FakeHost() {
    // Two signals are needed: the ENet loops check this flag between short waits, while the TCP
    // loops block in poll() and notice only the pipe.
    stopping_.store(true);
    if (wake_pipe_[1] >= 0) {
        const char stop = 1;
        (void)!::write(wake_pipe_[1], &stop, 1);
    }
    // Joined before anything is destroyed, because the loops use these ENet hosts and descriptors
    // until they return.
    for (auto& t : threads_) t.join();
    if (rtsp_enet_ != nullptr) enet_host_destroy(static_cast<ENetHost*>(rtsp_enet_));
    if (control_enet_ != nullptr) enet_host_destroy(static_cast<ENetHost*>(control_enet_));
    for (const int fd : {closing_socket_, unreachable_socket_, rtsp_socket_, control_tcp_socket_,
                         input_tcp_socket_, wake_pipe_[0], wake_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// Always uses the plain scheme and takes the port from the caller, unlike session_url(), which
// describes the RTSP listener as configured.
std::string FakeHost::rtsp_session_url(std::uint16_t port) const {
    return fmt::format("rtsp://{}:{}", config_.bind_address, port);
}

std::string FakeHost::session_url() const {
    return fmt::format("{}://{}:{}", config_.encrypted_rtsp ? "rtspenc" : "rtsp",
                       config_.bind_address, rtsp_port_);
}

// This and the accessors below return copies made under the lock, so a test can go through them
// while the loops keep appending.
std::vector<RtspRequest> FakeHost::rtsp_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
std::vector<ControlRecord> FakeHost::control_messages() const {
    std::lock_guard lock(mutex_);
    return control_;
}
std::vector<InputRecord> FakeHost::input_packets() const {
    std::lock_guard lock(mutex_);
    return input_;
}
std::vector<std::string> FakeHost::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}
bool FakeHost::start_a_seen() const {
    std::lock_guard lock(mutex_);
    return start_a_;
}
bool FakeHost::start_b_seen() const {
    std::lock_guard lock(mutex_);
    return start_b_;
}

// Returns true as soon as `done` holds, or its last answer once the limit has passed. It is tried
// at least once, even with a limit of zero.
bool FakeHost::wait_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` runs without mutex_, since it may call accessors such as start_a_seen() that take the
    // lock themselves. A notification can therefore slip in between this check and the wait; the
    // 20 ms cap on each wait makes sure the condition is looked at again.
    while (!done()) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
    return true;
}

void FakeHost::notify() {
    changed_.notify_all();
}

// Records a deviation for the test to read; it neither throws nor stops the host. The caller must
// not hold mutex_, which is taken here.
void FakeHost::fault(std::string text) {
    {
        std::lock_guard lock(mutex_);
        faults_.push_back(std::move(text));
    }
    notify();
}

// One thread serves both listeners and handles one RTSP connection at a time; further clients wait
// in the listen backlog.
void FakeHost::accept_loop() {
    pelsar::set_current_thread_name("FakeHostAccept");
    for (;;) {
        pollfd fds[3] = {
            {closing_socket_, POLLIN, 0}, {rtsp_socket_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            // The client sees its connection succeed and then end without a byte of reply.
            const int client = ::accept4(closing_socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) ::close(client);
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(rtsp_socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve_rtsp_tcp(client);
                ::close(client);
            }
        }
    }
}

// Handles a single request, after which the caller closes the connection. A request that cannot be
// read or parsed is recorded as a fault and gets no reply.
void FakeHost::serve_rtsp_tcp(int client) {
    // Limits each recv() to five seconds, so a silent client cannot hold up accept_loop(), and
    // with it the destructor's join, for good.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    if (config_.encrypted_rtsp) {
        // Four bytes of length, four of sequence and a 16-byte GCM tag, then the ciphertext.
        std::uint8_t header[24];
        if (!read_exactly(client, header, sizeof header))
            return fault("RTSP: short encrypted header");
        // The top bit marks an encrypted message and the rest is the ciphertext length: 0x80000050
        // announces 80 bytes.
        const std::uint32_t length_field = be32(header);
        if ((length_field & 0x80000000u) == 0)
            return fault("RTSP: plain message on an encrypted session");
        Bytes cipher(length_field & 0x7FFFFFFFu);
        if (cipher.size() > (1u << 20) || !read_exactly(client, cipher.data(), cipher.size())) {
            return fault("RTSP: short encrypted message");
        }
        // The sequence is big-endian in the header but goes into the IV in little-endian order, so
        // it is decoded first rather than copied.
        const auto plain = gcm_decrypt(config_.input_key, rtsp_iv(be32(header + 4), 'C'),
                                       header + 8, cipher.data(), cipher.size());
        if (!plain) return fault("RTSP: request does not decrypt");
        text.assign(plain->begin(), plain->end());
    } else {
        char buffer[4096];
        // The blank line may arrive split across reads, so the whole text is searched each time.
        // Bytes past it already belong to the body.
        while (text.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return fault("RTSP: request ended early");
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return fault("RTSP: request without an empty line");
    // Cutting after the first two of the four bytes leaves the last header its CRLF, which
    // parse_request() needs to find the end of that line. The body starts after all four.
    auto request = parse_request(text.substr(0, head_end + 2));
    if (!request) return fault("RTSP: malformed request");
    request->body = text.substr(head_end + 4);
    const std::size_t want = content_length(*request);
    char buffer[4096];
    // An encrypted request arrives whole in one message, so only a plain one can have more of its
    // body still to come.
    while (!config_.encrypted_rtsp && request->body.size() < want) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return fault("RTSP: body ended early");
        request->body.append(buffer, static_cast<std::size_t>(n));
    }
    // answer() fills this only on hosts that also speak RTSP over ENet; otherwise the body is
    // already part of the reply. Appending it is right in both cases.
    std::string body;
    auto reply = answer(*request, &body);
    if (!reply) return;
    *reply += body;
    if (!config_.encrypted_rtsp) return write_all(client, reply->data(), reply->size());
    std::uint32_t sequence;
    {
        std::lock_guard lock(mutex_);
        sequence = ++host_sequence_;
    }
    std::uint8_t tag[16];
    const Bytes cipher =
        gcm_encrypt(config_.input_key, rtsp_iv(sequence, 'H'),
                    reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size(), tag);
    Bytes framed;
    // The length covers the ciphertext alone, without the sequence and tag: 100 bytes give
    // 0x80000064.
    put_be32(framed, static_cast<std::uint32_t>(cipher.size()) | 0x80000000u);
    put_be32(framed, sequence);
    framed.insert(framed.end(), tag, tag + 16);
    framed.insert(framed.end(), cipher.begin(), cipher.end());
    write_all(client, framed.data(), framed.size());
}

// Serves RTSP for versions that carry it over ENet. A request with a body comes as two packets,
// head first, so the head is held back until the next packet supplies the body and only then
// answered.
void FakeHost::rtsp_enet_loop() {
    pelsar::set_current_thread_name("FakeHostRtspRu");
    auto* host = static_cast<ENetHost*>(rtsp_enet_);
    // A single slot for the whole host: the next packet received is taken as the body, whichever
    // peer sent it.
    std::optional<RtspRequest> waiting_body;
    while (!stopping_.load()) {
        ENetEvent event;
        // The 10 ms wait bounds how long a stop goes unnoticed.
        if (enet_host_service(host, &event, 10) <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE)
            continue;
        // Copied because the packet is destroyed before the data is used.
        const std::string data(reinterpret_cast<const char*>(event.packet->data),
                               event.packet->dataLength);
        ENetPeer* peer = event.peer;
        enet_packet_destroy(event.packet);
        std::optional<RtspRequest> request;
        if (waiting_body) {
            request = std::move(waiting_body);
            // Moving from an optional leaves it engaged with an emptied request; without the reset
            // the next packet would be taken for a body again.
            waiting_body.reset();
            request->body = data;
        } else {
            const std::size_t head_end = data.find("\r\n\r\n");
            request = head_end == std::string::npos ? std::nullopt
                                                    : parse_request(data.substr(0, head_end + 2));
            if (!request) {
                fault("RTSP over ENet: malformed request");
                continue;
            }
            if (head_end + 4 != data.size()) fault("RTSP over ENet: body in the request packet");
            if (content_length(*request) != 0) {
                waiting_body = std::move(request);
                continue;
            }
        }
        std::string body;
        const auto reply = answer(*request, &body);
        if (!reply) continue;
        enet_peer_send(peer, 0,
                       enet_packet_create(reply->data(), reply->size(), ENET_PACKET_FLAG_RELIABLE));
        // The DESCRIBE body travels in a packet of its own.
        if (!body.empty())
            enet_peer_send(peer, 0,
                           enet_packet_create(body.data(), body.size(), ENET_PACKET_FLAG_RELIABLE));
        // Sends the queued packets now instead of at the next service call.
        enet_host_flush(host);
    }
}

// Builds the reply shared by the TCP and ENet paths. Each request gets a 200: protocol and CSeq
// problems are only recorded as faults, and methods other than DESCRIBE and SETUP receive just the
// status line and CSeq.
std::optional<std::string> FakeHost::answer(const RtspRequest& request, std::string* body_out) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the reply is built, so by the time the client hears back from its
        // ANNOUNCE, video_offer(), v2_control_iv() and send_audio() can find it.
        requests_.push_back(request);
    }
    notify();
    if (request.protocol != "RTSP/1.0") fault("RTSP: protocol " + request.protocol);
    const auto cseq = request.header("CSeq");
    if (!cseq) fault("RTSP: request without CSeq");
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq.value_or("0") + "\r\n";
    const std::string& m = request.method;
    std::string body;
    if (m == "DESCRIBE") {
        body = "v=0\r\no=- 0 0 IN IP4 " + config_.bind_address + "\r\ns=fake host\r\n";
        if (config_.offer_rfi) body += "a=x-nv-video[0].refPicInvalidation:1\r\n";
        if (sunshine_) {
            body += "a=x-ss-general.featureFlags:0x3\r\n";
            body += fmt::format("a=x-ss-general.encryptionSupported:{}\r\n",
                                config_.encryption_supported);
            body += fmt::format("a=x-ss-general.encryptionRequested:{}\r\n",
                                config_.encryption_requested);
        }
        body += "a=rtpmap:98 H264/90000\r\n";
        if (config_.video.codec == VideoCodec::Hevc)
            body += "a=fmtp:96 sprop-parameter-sets=AAAAAUAB\r\n";
        if (!config_.surround_params.empty()) body += config_.surround_params + "\r\n";
        if (!config_.high_quality_surround_params.empty())
            body += config_.high_quality_surround_params + "\r\n";
        head += fmt::format("Content-Length: {}\r\n", body.size());
    } else if (m == "SETUP") {
        // The stream is chosen by a word in the target, audio first and then video; any other
        // target is given the control port.
        if (request.target.find("audio") != std::string::npos) {
            head +=
                fmt::format("Session: DEADBEEFCAFE;timeout = 90\r\nTransport: server_port={}\r\n",
                            audio_->port());
            if (!config_.audio_ping_payload.empty())
                head += "X-SS-Ping-Payload: " + config_.audio_ping_payload + "\r\n";
        } else if (request.target.find("video") != std::string::npos) {
            head += fmt::format("Session: DEADBEEFCAFE\r\nTransport: server_port={}\r\n",
                                config_.video_port);
            head += "X-SS-Ping-Payload: VIDEOPINGPAYLOAD\r\n";
        } else {
            // The client has to hand this number back as its ENet connect data;
            // control_enet_loop() turns away a peer that brings another.
            head += fmt::format(
                "Session: DEADBEEFCAFE\r\nTransport: server_port={}\r\nX-SS-Connect-Data: "
                "{:#x}\r\n",
                control_port_, config_.connect_data);
        }
    }
    head += "\r\n";
    // With RTSP over ENet the body is handed back separately, so that rtsp_enet_loop() can send it
    // as a second packet.
    if (rtsp_enet_ != nullptr) {
        *body_out = body;
    } else {
        head += body;
    }
    return head;
}

// The IV comes in two layouts, picked by the client's ANNOUNCE. With encryption bit 1 set it is 12
// bytes: little-endian sequence, zeros, direction and 'C'. Otherwise it is 16 bytes, of which just
// the first is set, from the low byte of the sequence. This takes mutex_ through v2_control_iv(),
// so callers must not hold it.
Bytes FakeHost::control_iv(std::uint32_t sequence, char direction) const {
    Bytes iv;
    if (v2_control_iv()) {
        iv.assign(12, 0);
        for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        iv[10] = static_cast<std::uint8_t>(direction);
        iv[11] = 'C';
    } else {
        iv.assign(16, 0);
        iv[0] = static_cast<std::uint8_t>(sequence);
    }
    return iv;
}

// Reads the picture size, packet size and encryption choice from the ANNOUNCE body. The loop goes
// on after a match, so the latest ANNOUNCE decides; without one the offer keeps its defaults.
VideoSender::Offer FakeHost::video_offer() const {
    VideoSender::Offer offer;
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_) {
        if (r.method != "ANNOUNCE") continue;
        // Finds the key and parses the digits right behind it, stopping at the first other
        // character: "packetSize:1024" gives 1024. A key that is absent counts as 0.
        const auto number = [&](const char* key) -> long {
            const std::size_t at = r.body.find(key);
            return at == std::string::npos
                       ? 0
                       : std::strtol(r.body.c_str() + at + std::strlen(key), nullptr, 10);
        };
        offer.width = static_cast<int>(number("x-nv-video[0].clientViewportWd:"));
        offer.height = static_cast<int>(number("x-nv-video[0].clientViewportHt:"));
        offer.packet_size = static_cast<int>(number("x-nv-video[0].packetSize:"));
        offer.encrypted = (number("a=x-ss-general.encryptionEnabled:") & 0x02) != 0;
    }
    return offer;
}

bool FakeHost::v2_control_iv() const {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_) {
        if (r.method != "ANNOUNCE") continue;
        const std::size_t at = r.body.find("a=x-ss-general.encryptionEnabled:");
        if (at == std::string::npos) return false;
        // 33 is the length of the key searched for above, so parsing starts right after its colon.
        // The two must change together.
        return (std::strtoul(r.body.c_str() + at + 33, nullptr, 10) & 1) != 0;
    }
    return false;
}

// Takes one ENet packet apart into type and payload. Both are copied, so the caller may destroy
// the packet afterwards. Nothing is returned for a packet that is too short, malformed or does not
// decrypt.
std::optional<std::pair<std::uint16_t, Bytes>> FakeHost::open_control_packet(
    const std::uint8_t* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    if (!generation_->encrypted) return std::pair{le16(data), Bytes(data + 2, data + size)};
    // The smallest packet is 28 bytes: type 2, length 2, sequence 4, tag 16 and an encrypted inner
    // header of 4. The length counts what follows the first four bytes, so a 2-byte payload makes
    // 6 bytes of ciphertext, a length of 26 and a packet of 30.
    if (size < 28 || le16(data) != 1 || le16(data + 2) + 4u != size) {
        fault("control: malformed encrypted packet");
        return std::nullopt;
    }
    const std::uint32_t sequence = le32(data + 4);
    const Bytes iv = control_iv(sequence, 'C');
    const auto plain = gcm_decrypt(config_.input_key, iv, data + 8, data + 24, size - 24);
    // Inside is a second header, type and length, and that length has to account for the rest of
    // the plaintext exactly.
    if (!plain || plain->size() < 4 || le16(plain->data() + 2) + 4u != plain->size()) {
        fault("control: message does not decrypt");
        return std::nullopt;
    }
    return std::pair{le16(plain->data()), Bytes(plain->begin() + 4, plain->end())};
}

// Common end of the ENet and TCP control paths: acts on the message, then records it. The video
// and input calls are made without mutex_, which on_input_payload() takes itself.
void FakeHost::on_control_message(std::uint16_t type, Bytes payload, std::uint8_t channel) {
    // In these generations start_a doubles as the request for an IDR frame, so each one received
    // is passed on to the video sender.
    const bool idr_by_start_a =
        generation_ == &kGen3 || generation_ == &kGen4 || generation_ == &kGen7Encrypted;
    if (type == generation_->start_a && idr_by_start_a) video_->request_idr();
    if (type == generation_->invalidate && payload.size() >= 16)
        video_->request_invalidation(le32(payload.data()), le32(payload.data() + 8));
    const bool input = type == generation_->input;
    if (input) on_input_payload(payload, channel);
    {
        std::lock_guard lock(mutex_);
        // The handshake counts only in order: start_a with exactly two zero bytes, then start_b. A
        // start_b that comes first is recorded but leaves start_b_ unset.
        if (type == generation_->start_a && payload == Bytes{0, 0}) start_a_ = true;
        if (type == generation_->start_b && start_a_) start_b_ = true;
        control_.push_back({type, std::move(payload), channel, std::chrono::steady_clock::now()});
    }
    notify();
}

// Unwraps one input packet in the way its version sends it. From 7.1.431 on the control message
// was already decrypted as a whole; earlier major 7 versions wrap input in GCM, and older ones in
// CBC. Both wrappers chain from packet to packet, so packets have to pass through here once each
// and in arrival order.
void FakeHost::on_input_payload(const Bytes& payload, std::uint8_t channel) {
    const Version v = parse_version(config_.app_version);
    Bytes packet;
    if (v.at_least(7, 1, 431)) {
        packet = payload;
    } else if (v.major >= 7) {
        // The big-endian length covers the tag and the ciphertext: 32 bytes of ciphertext give 48,
        // in a payload of 52.
        if (payload.size() < 20 || be32(payload.data()) + 4u != payload.size())
            return fault("input: bad GCM frame");
        const Bytes iv(input_iv_.begin(), input_iv_.end());
        const std::size_t length = payload.size() - 20;
        const auto plain =
            gcm_decrypt(config_.input_key, iv, payload.data() + 4, payload.data() + 20, length);
        if (!plain) return fault("input: GCM packet does not decrypt");
        // The last 16 bytes of ciphertext become the IV of the next packet. A packet that fails to
        // decrypt returns earlier and leaves the IV as it was.
        if (length >= 16) std::memcpy(input_iv_.data(), payload.data() + payload.size() - 16, 16);
        packet = *plain;
    } else {
        if (payload.size() < 4 || be32(payload.data()) + 4u != payload.size())
            return fault("input: bad CBC frame");
        const auto plain = input_cbc_->decrypt(payload.data() + 4, payload.size() - 4);
        if (!plain) return fault("input: CBC packet does not decrypt");
        packet = *plain;
    }
    if (packet.size() < 8 || be32(packet.data()) + 4u > packet.size())
        return fault("input: bad size field");
    // The packet's own size field excludes its four bytes, so a value of 12 keeps 16 bytes and
    // drops the padding behind them.
    packet.resize(be32(packet.data()) + 4u);
    // Called without the lock, so the callback may use the accessors, and before the packet is
    // recorded: once a test sees it in input_packets(), the callback has already returned.
    if (config_.on_input) config_.on_input(packet);
    {
        std::lock_guard lock(mutex_);
        input_.push_back({std::move(packet), channel});
    }
    notify();
}

// Runs the ENet control connection. ENet hosts are not thread-safe, so enet_mutex_ is held around
// each service call, as it is in send_control() and disconnect().
void FakeHost::control_enet_loop() {
    pelsar::set_current_thread_name("FakeHostControl");
    auto* host = static_cast<ENetHost*>(control_enet_);
    while (!stopping_.load()) {
        ENetEvent event;
        int result;
        {
            std::lock_guard lock(enet_mutex_);
            result = enet_host_service(host, &event, 0);
        }
        if (result <= 0) {
            // Servicing does not wait and the pause happens outside the lock; waiting inside
            // enet_host_service() would keep senders locked out meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            if (event.data != config_.connect_data) {
                fault(fmt::format("control: connect data {:#x}", event.data));
                std::lock_guard lock(enet_mutex_);
                enet_peer_disconnect_now(event.peer, 0);
                continue;
            }
            if (event.peer->channelCount != 48)
                fault(fmt::format("control: {} channels", event.peer->channelCount));
            std::lock_guard lock(enet_mutex_);
            control_peer_ = event.peer;
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            std::lock_guard lock(enet_mutex_);
            // Cleared only if it is still the current peer, since a later connection may have
            // replaced it.
            if (control_peer_ == event.peer) control_peer_ = nullptr;
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            // Has to come before enet_packet_destroy(), which frees the data read here.
            const auto message = open_control_packet(event.packet->data, event.packet->dataLength);
            const std::uint8_t channel = event.channelID;
            enet_packet_destroy(event.packet);
            if (message) on_control_message(message->first, message->second, channel);
        }
    }
}

// Control for majors 3 and 4: serves one client connection, and the thread ends when that closes.
// A message is a little-endian type and length followed by the payload.
void FakeHost::control_tcp_loop() {
    pelsar::set_current_thread_name("FakeHostCtlTcp");
    const int client = accept_or_wake(control_tcp_socket_, wake_pipe_[0]);
    if (client < 0) return;
    while (readable_or_wake(client, wake_pipe_[0])) {
        std::uint8_t header[4];
        if (!read_exactly(client, header, 4)) break;
        Bytes payload(le16(header + 2));
        if (!payload.empty() && !read_exactly(client, payload.data(), payload.size())) break;
        const std::uint16_t type = le16(header);
        on_control_message(type, std::move(payload), 0);
        // These three types are acknowledged by echoing the type with a length of zero. The
        // message is recorded first, so a client that has its answer is already visible to the
        // test.
        if (type == generation_->start_a || type == generation_->start_b ||
            type == generation_->invalidate) {
            const std::uint8_t reply[4] = {header[0], header[1], 0, 0};
            write_all(client, reply, sizeof reply);
        }
    }
    ::close(client);
}

void FakeHost::input_tcp_loop() {
    pelsar::set_current_thread_name("FakeHostInpTcp");
    const int client = accept_or_wake(input_tcp_socket_, wake_pipe_[0]);
    if (client < 0) return;
    while (readable_or_wake(client, wake_pipe_[0])) {
        std::uint8_t length[4];
        if (!read_exactly(client, length, 4)) break;
        // The length prefix is kept at the front because on_input_payload() checks it against the
        // payload size.
        Bytes payload(length, length + 4);
        payload.resize(4 + be32(length));
        if (payload.size() > 4096 || !read_exactly(client, payload.data() + 4, payload.size() - 4))
            break;
        on_input_payload(payload, 0);
    }
    ::close(client);
}

// Frames a message for the host's generation and sends it reliably on channel 0. The layout
// mirrors what open_control_packet() reads. Without a connected ENet client the message is dropped
// and a fault recorded.
void FakeHost::send_control(std::uint16_t type, const Bytes& payload) {
    Bytes packet;
    if (generation_->encrypted) {
        Bytes plain;
        put_le16(plain, type);
        put_le16(plain, static_cast<std::uint16_t>(payload.size()));
        plain.insert(plain.end(), payload.begin(), payload.end());
        std::uint32_t sequence;
        {
            // Released before control_iv(), which takes the same mutex. The counter is shared with
            // the encrypted RTSP replies.
            std::lock_guard lock(mutex_);
            sequence = host_sequence_++;
        }
        const Bytes iv = control_iv(sequence, 'H');
        std::uint8_t tag[16];
        const Bytes cipher = gcm_encrypt(config_.input_key, iv, plain.data(), plain.size(), tag);
        put_le16(packet, 1);
        // Adds the 4-byte sequence and the 16-byte tag: a 4-byte payload makes 8 bytes of
        // plaintext and ciphertext, a length of 28 and a packet of 32.
        put_le16(packet, static_cast<std::uint16_t>(cipher.size() + 20));
        put_le32(packet, sequence);
        packet.insert(packet.end(), tag, tag + 16);
        packet.insert(packet.end(), cipher.begin(), cipher.end());
    } else {
        put_le16(packet, type);
        packet.insert(packet.end(), payload.begin(), payload.end());
    }
    std::lock_guard lock(enet_mutex_);
    if (control_peer_ == nullptr) return fault("control: no client to send to");
    enet_peer_send(static_cast<ENetPeer*>(control_peer_), 0,
                   enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(static_cast<ENetHost*>(control_enet_));
}

// The long form is four big-endian bytes, the short one the low 16 bits in little-endian order:
// 0x00010203 goes out as 00 01 02 03 or as 03 02.
void FakeHost::send_termination(std::uint32_t reason, bool long_form) {
    Bytes payload;
    if (long_form) {
        put_be32(payload, reason);
    } else {
        put_le16(payload, static_cast<std::uint16_t>(reason));
    }
    send_control(generation_->termination, payload);
}

void FakeHost::send_rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) {
    // Four zero bytes lead the payload, which ends up 10 bytes long. The parentheses matter: with
    // braces this would be the two bytes 4 and 0.
    Bytes payload(4, 0);
    put_le16(payload, controller);
    put_le16(payload, low);
    put_le16(payload, high);
    send_control(generation_->rumble, payload);
}

void FakeHost::send_rumble_triggers(std::uint16_t controller, std::uint16_t left,
                                    std::uint16_t right) {
    // Only Sunshine hosts have the message.
    if (!sunshine_) return fault("trigger rumble: not a message of this host");
    Bytes payload;
    put_le16(payload, controller);
    put_le16(payload, left);
    put_le16(payload, right);
    // Written out here because the number is not part of the Generation tables.
    send_control(0x5500, payload);
}

// One byte, 1 or 0. Sunshine hosts add the 13 metadata values in little-endian order, 27 bytes in
// all; on other hosts the metadata is ignored.
void FakeHost::send_hdr_mode(bool enabled, const std::array<std::uint16_t, 13>& metadata) {
    Bytes payload{static_cast<std::uint8_t>(enabled ? 1 : 0)};
    if (sunshine_) {
        for (const std::uint16_t value : metadata) put_le16(payload, value);
    }
    send_control(generation_->hdr, payload);
}

void FakeHost::send_controller_led(std::uint16_t controller, std::uint8_t r, std::uint8_t g,
                                   std::uint8_t b) {
    Bytes payload;
    put_le16(payload, controller);
    payload.insert(payload.end(), {r, g, b});
    send_control(generation_->led, payload);
}

// Works out the audio parameters from the client's last ANNOUNCE and streams the plan with them.
// It fails if there is no offer yet or no layout for the channel count asked for.
tl::expected<AudioRecord, std::string> FakeHost::send_audio(const AudioPlan& plan) {
    AudioParams params;
    params.key = config_.input_key;
    params.key_id = config_.input_key_id;
    std::string offer;
    for (const auto& r : rtsp_requests()) {
        if (r.method == "ANNOUNCE") offer = r.body;
    }
    if (offer.empty()) return tl::unexpected(std::string("audio: the client announced no offer"));
    // Parses the number behind "a=name:". An absent attribute stays distinct from a zero, so each
    // use below can pick its own default.
    auto attribute = [&offer](const char* name) -> std::optional<unsigned long> {
        const std::string key = std::string("a=") + name + ":";
        const std::size_t at = offer.find(key);
        if (at == std::string::npos) return std::nullopt;
        return std::strtoul(offer.c_str() + at + key.size(), nullptr, 10);
    };
    params.packet_duration_ms = static_cast<int>(attribute("x-nv-aqos.packetDuration").value_or(5));
    params.channels = static_cast<int>(attribute("x-nv-audio.surround.numChannels").value_or(2));
    if (params.channels > 2) {
        // The layout this host announced in DESCRIBE: channel count, streams, coupled streams and
        // the mapping, one digit each. The announcement keeps the older channel order with the
        // LFE entry last; the encoder takes channels as FL FR FC LFE BL BR (SL SR).
        const std::string key = "surround-params=" + std::to_string(params.channels);
        const std::size_t at = config_.surround_params.find(key);
        const std::size_t digits = 2 + static_cast<std::size_t>(params.channels);
        // Checks that all digits are there before they are cut out: six channels need eight, two
        // for the stream counts and one per channel.
        if (at == std::string::npos || config_.surround_params.size() < at + key.size() + digits)
            return tl::unexpected(
                fmt::format("audio: no surround layout for {} channels", params.channels));
        const std::string layout = config_.surround_params.substr(at + key.size(), digits);
        params.streams = layout[0] - '0';
        params.coupled_streams = layout[1] - '0';
        for (std::size_t i = 2; i < layout.size(); ++i)
            params.mapping.push_back(static_cast<std::uint8_t>(layout[i] - '0'));
        // Moves the last mapping entry to fourth place. The digits 42012345 for six channels mean
        // 4 streams, 2 of them coupled, and the mapping 0 1 2 3 4 5, which becomes 0 1 2 5 3 4.
        const std::uint8_t lfe = params.mapping.back();
        params.mapping.pop_back();
        params.mapping.insert(params.mapping.begin() + 3, lfe);
    }
    // Audio encryption is asked for by feature flag 0x20 or encryption bit 0x04.
    params.encrypted = (attribute("x-nv-general.featureFlags").value_or(0) & 0x20) != 0 ||
                       (attribute("x-ss-general.encryptionEnabled").value_or(0) & 0x04) != 0;
    return audio_->send(params, plan);
}

// Ends the control connection from the host's side. It needs a host with ENet control, so major 5
// or above.
void FakeHost::disconnect() {
    std::lock_guard lock(enet_mutex_);
    auto* host = static_cast<ENetHost*>(control_enet_);
    // Acknowledgements still waiting go first, so the disconnect leaves in a datagram of its own.
    enet_host_flush(host);
    if (control_peer_ != nullptr) enet_peer_disconnect(static_cast<ENetPeer*>(control_peer_), 0);
    // Sends the queued disconnect at once. control_peer_ is left set here; control_enet_loop()
    // clears it when ENet reports the disconnect.
    enet_host_flush(host);
}

}  // namespace pelsar::fakehost
