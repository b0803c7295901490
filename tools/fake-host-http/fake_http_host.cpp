/*
 * Plays a streaming host's web interface: one thread serves plain HTTP and one serves TLS, each
 * taking one connection at a time for one request and one reply. A request is parsed, recorded and
 * answered from a scripted fault, the pairing steps or the host state. Pairing keeps a run under
 * the client's uniqueid through phases 1 to 4; phase 4 adds its certificate to paired_, and later
 * HTTPS requests are recognised by the certificate of their handshake. mutex_ guards the shared
 * state; the PIN hook and the pairing observer are called without it, on_launch with it held.
 */
#include "fake_http_host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/thread.h"
#include "query_form.h"

namespace pelsar::fakehost {
namespace {

// Checked before each read of up to 4096 bytes, so a head can pass the limit by less than one
// read.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kIoTimeoutSeconds = 5;
constexpr const char* kSessionUrl = "rtsp://127.0.0.1:48010";
// Sent with HTTP status 200 to clients that are not paired; the refusal is the 401 inside the XML.
constexpr const char* kUnauthorized =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\" status_message=\"The "
    "client "
    "is not authorized. Certificate verification failed.\"/>\n";

// Works character by character in one pass, so the ampersand of a replacement is not escaped
// again.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Gives the descriptor, which the caller then owns, and the port really bound: with port 0 the
// system picks one and getsockname reads it back.
tl::expected<std::pair<int, std::uint16_t>, std::string> listen_on(const std::string& address,
                                                                   std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        return tl::unexpected("not an IPv4 address: " + address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        // Taken before the close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return tl::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, why));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::make_pair(fd, ntohs(sa.sin_port));
}

// The certificate goes first: OpenSSL drops an old key that does not fit the new certificate and
// then checks the new key against it. The other way round, replacing a pair would fail.
bool use_identity(SSL_CTX* ctx, const HostIdentity& id) {
    return SSL_CTX_use_certificate(ctx, id.certificate()) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, id.key()) == 1;
}

// Any client certificate is taken; whether it is paired is judged per request.
int accept_any_certificate(int, X509_STORE_CTX*) {
    return 1;
}

// Blocking I/O over a plain socket or a TLS connection.
struct Connection {
    int fd;
    SSL* ssl;

    long read(char* buffer, std::size_t size) const {
        if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
        return ::recv(fd, buffer, size, 0);
    }
    bool write_all(std::string_view data) const {
        while (!data.empty()) {
            const long n = ssl != nullptr
                               ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                               : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<HostKind> host_kind_from_name(std::string_view name) {
    if (name == "gamestream") return HostKind::GameStream;
    if (name == "sunshine") return HostKind::Sunshine;
    if (name == "apollo") return HostKind::Apollo;
    if (name == "foundation") return HostKind::FoundationSunshine;
    return std::nullopt;
}

// The first match wins when a key is repeated. Null means the key is missing, while an empty value
// gives a pointer to an empty string; the pointer lasts as long as the request's query.
const std::string* RecordedRequest::value(std::string_view key) const {
    for (const auto& [k, v] : query) {
        if (k == key) return &v;
    }
    return nullptr;
}

FakeHttpHost::FakeHttpHost(HttpHostConfig config) : config_(std::move(config)) {
    // A version 4 UUID in its usual text form.
    Bytes id = host_crypto::random(16);
    // The high half of byte 6 becomes the version, so AB turns into 4B; the top two bits of byte 8
    // become the variant, so FF turns into BF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) unique_id_ += '-';
        unique_id_ += fmt::format("{:02x}", id[i]);
    }
}

// Both ports and the stop descriptor are ready before a thread starts, so a failure is returned to
// the caller. An early return destroys the host, and its destructor frees the context and closes
// what was opened.
tl::expected<std::unique_ptr<FakeHttpHost>, std::string> FakeHttpHost::start(
    HttpHostConfig config) {
    std::unique_ptr<FakeHttpHost> host(new FakeHttpHost(std::move(config)));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    host->tls_ = ctx;
    host->identity_ = HostIdentity::make("NVIDIA GameStream Server");
    if (ctx == nullptr || !host->identity_ || !use_identity(ctx, *host->identity_)) {
        ERR_clear_error();
        return tl::unexpected(std::string("cannot make the host's TLS identity"));
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Asks for a client certificate without demanding one: a client that sends none still gets
    // through the handshake and counts as not paired.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate);
    auto http = listen_on(host->config_.bind_address, host->config_.http_port);
    if (!http) return tl::unexpected(http.error());
    host->http_listener_ = http->first;
    host->http_port_ = http->second;
    auto https = listen_on(host->config_.bind_address, host->config_.https_port);
    if (!https) return tl::unexpected(https.error());
    host->https_listener_ = https->first;
    host->https_port_ = https->second;
    host->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (host->stop_fd_ < 0) return tl::unexpected(std::string("eventfd: ") + std::strerror(errno));
    FakeHttpHost* self = host.get();
    // The port was bound first to fix its number, which also holds when the system chose it;
    // http_port_ keeps it for the reopening and for serverinfo.
    if (host->config_.http_refuses_for.count() > 0) {
        // A bound port without a listener refuses; it listens again once the time is over.
        ::close(host->http_listener_);
        host->http_listener_ = -1;
    }
    host->http_thread_ = std::thread([self] {
        pelsar::set_current_thread_name("fakehost-http");
        if (self->http_listener_ < 0) {
            pollfd stop{self->stop_fd_, POLLIN, 0};
            // A sleep that the destructor can cut short: 0 means the time is over, anything else
            // ends the thread without serving.
            if (::poll(&stop, 1, static_cast<int>(self->config_.http_refuses_for.count())) != 0)
                return;
            auto again = listen_on(self->config_.bind_address, self->http_port_);
            if (!again) return;
            self->http_listener_ = again->first;
        }
        self->serve(self->http_listener_, false);
    });
    host->https_thread_ = std::thread([self] {
        pelsar::set_current_thread_name("fakehost-https");
        self->serve(self->https_listener_, true);
    });
    return host;
}

// One write wakes both threads, because nobody reads stop_fd_ and it stays readable. The joins
// come before the closes and the freeing of the context, which the threads still use.
FakeHttpHost::~FakeHttpHost() {
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }
    if (http_thread_.joinable()) http_thread_.join();
    if (https_thread_.joinable()) https_thread_.join();
    for (const int fd : {http_listener_, https_listener_, stop_fd_}) {
        if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void FakeHttpHost::add_paired_certificate(std::vector<std::uint8_t> der) {
    std::lock_guard lock(mutex_);
    paired_.insert(std::move(der));
}

void FakeHttpHost::forget_paired_certificates() {
    std::lock_guard lock(mutex_);
    paired_.clear();
}

bool FakeHttpHost::is_paired(const std::vector<std::uint8_t>& der) const {
    std::lock_guard lock(mutex_);
    return paired_.count(der) > 0;
}

std::vector<std::uint8_t> FakeHttpHost::certificate_der() const {
    std::lock_guard lock(mutex_);
    return identity_->der();
}

void FakeHttpHost::set_pin_hook(PinHook hook) {
    std::lock_guard lock(mutex_);
    pin_hook_ = std::move(hook);
}

void FakeHttpHost::set_pairing_observer(PairingObserver observer) {
    std::lock_guard lock(mutex_);
    pairing_observer_ = std::move(observer);
}

// Copies the observer under the lock and calls it after, so it may use the host's locking methods.
// Callers must have released mutex_ themselves.
void FakeHttpHost::tell(const std::optional<PairingOutcome>& outcome) {
    if (!outcome) return;
    PairingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = pairing_observer_;
    }
    if (observer) observer(*outcome);
}

void FakeHttpHost::set_pair_fault(std::optional<PairFault> fault) {
    std::lock_guard lock(mutex_);
    pair_fault_ = fault;
}

// The new identity is made before the lock is taken, and if making it fails the old one stays.
// Later handshakes show the new certificate; pairing runs already begun keep the one they showed,
// and paired clients stay paired.
void FakeHttpHost::replace_certificate() {
    auto fresh = HostIdentity::make("NVIDIA GameStream Server");
    std::lock_guard lock(mutex_);
    if (!fresh || !use_identity(static_cast<SSL_CTX*>(tls_), *fresh)) {
        ERR_clear_error();
        return;
    }
    identity_ = std::move(fresh);
}

void FakeHttpHost::set_current_game(std::uint32_t app_id) {
    std::lock_guard lock(mutex_);
    current_game_ = app_id;
}

std::uint32_t FakeHttpHost::current_game() const {
    std::lock_guard lock(mutex_);
    return current_game_;
}

// One fault per path, a new one replacing the old. For /pair only its delay has an effect; answers
// there are scripted by set_pair_fault.
void FakeHttpHost::set_fault(std::string path, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[std::move(path)] = std::move(fault);
}

void FakeHttpHost::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<RecordedRequest> FakeHttpHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpHost::serve(int listener, bool https) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without these a silent client would hold up the loop, which serves nobody else
        // meanwhile, and the destructor's join.
        const timeval timeout{kIoTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        handle(fd, https);
        ::close(fd);
    }
}

void FakeHttpHost::handle(int fd, bool https) {
    SSL* ssl = nullptr;
    RecordedRequest request;
    request.https = https;
    if (https) {
        {
            std::lock_guard lock(mutex_);
            // Locked because replace_certificate changes the context under the same mutex; the new
            // SSL object takes the certificate and key of this moment.
            ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        }
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            unsigned char* der = nullptr;
            // With der null i2d_X509 allocates the buffer, so it is freed here, as is the
            // reference that get1 added. Without a certificate, client_certificate stays empty.
            const int n = i2d_X509(peer, &der);
            if (n > 0) request.client_certificate.assign(der, der + n);
            OPENSSL_free(der);
            X509_free(peer);
        }
    }
    const Connection conn{fd, ssl};
    std::string head;
    char buffer[4096];
    // Ends at the blank line, the size limit, a time-out or the client's close. Only the first
    // line is used below, so a head cut short after it is still answered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
        const long n = conn.read(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // "GET /path?query HTTP/1.1"
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    // Stays the answer for anything but a GET with both spaces in its first line; such a request
    // is not recorded.
    Answer reply{400, "bad request"};
    std::chrono::milliseconds delay{0};
    if (line_end != std::string::npos && sp1 != std::string::npos && sp2 != std::string::npos &&
        line.substr(0, sp1) == "GET") {
        // For GET /launch?appid=5 HTTP/1.1 the spaces are at 3 and 19 and the question mark is at
        // 7 of the target; path is /launch and the query text appid=5.
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::size_t q = target.find('?');
        request.path = target.substr(0, q);
        if (q != std::string::npos) request.query = decode_query(target.substr(q + 1));
        {
            std::lock_guard lock(mutex_);
            // Recorded before answering, so the request can be seen while a delay or the PIN hook
            // still holds the reply back.
            requests_.push_back(request);
            if (auto it = faults_.find(request.path); it != faults_.end()) delay = it->second.delay;
        }
        reply = answer(request);
    }
    // The longer of the two counts, not their sum: 200 ms for the path and 500 ms from a pairing
    // fault give 500. The sleep holds no lock and stalls only this port's thread.
    delay = std::max(delay, reply.delay);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (reply.ending != Answer::Ending::Reply) {
        if (reply.ending == Answer::Ending::Reset) {
            const linger abort_on_close{1, 0};  // close() then sends RST
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n",
        reply.status, reason_phrase(reply.status), reply.body.size());
    if (conn.write_all(response)) conn.write_all(reply.body);
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
}

// Reads current_game_, so the caller must hold mutex_. The ports shown are the bound ones, not the
// configured ones, and paired is the caller's verdict for this very request.
std::string FakeHttpHost::serverinfo_xml(bool paired) const {
    const bool gamestream = config_.kind == HostKind::GameStream;
    const bool busy = current_game_ != 0;
    const std::string state = gamestream ? (busy ? "Mjolnir_SERVER_BUSY" : "Mjolnir_SERVER_FREE")
                                         : (busy ? "SUNSHINE_SERVER_BUSY" : "SUNSHINE_SERVER_FREE");
    std::string extra;
    if (config_.kind == HostKind::Apollo) {
        extra = "<Permission>" + std::to_string(0x071F1F00) +
                "</Permission>\n<currentgameuuid></currentgameuuid>\n";
    } else if (config_.kind == HostKind::FoundationSunshine) {
        extra =
            "<SunshineVersion>2025.122.141614</SunshineVersion>\n<appListEtag>a1b2c3</"
            "appListEtag>\n";
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
        "<hostname>{}</hostname>\n<appversion>{}</appversion>\n<GfeVersion>3.23.0.74</GfeVersion>\n"
        "<uniqueid>{}</uniqueid>\n<HttpsPort>{}</HttpsPort>\n<ExternalPort>{}</ExternalPort>\n"
        "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC>\n<mac>00:1a:2b:3c:4d:5e</mac>\n"
        "<LocalIP>127.0.0.1</LocalIP>\n<ServerCodecModeSupport>{}</ServerCodecModeSupport>\n"
        "<PairStatus>{}</PairStatus>\n<currentgame>{}</currentgame>\n<state>{}</state>\n{}</"
        "root>\n",
        xml_escape(config_.host_name),
        !config_.app_version.empty() ? config_.app_version
        : gamestream                 ? "7.1.431.0"
                                     : "7.1.431.-1",
        unique_id_, https_port_, http_port_, gamestream ? 0x301 : 0x20301, paired ? 1 : 0,
        current_game_, state, extra);
}

// Order decides here: after /pair, scripted faults come before the real answers, /serverinfo and
// /unpair are open to everyone, and the rest needs a paired client. An unknown path therefore gets
// the unauthorized answer, not 404, from an unpaired client.
FakeHttpHost::Answer FakeHttpHost::answer(const RecordedRequest& request) {
    if (request.path == "/pair")
        return pair_answer(request);  // it locks by itself around the PIN hook
    std::unique_lock lock(mutex_);
    if (auto it = faults_.find(request.path); it != faults_.end()) {
        const Fault& fault = it->second;
        if (fault.filler_bytes > 0) {
            std::string body = "<root status_code=\"200\"><pad>";
            // The wrapper adds 42 bytes: 1000 filler bytes make a body of 1042.
            body.append(fault.filler_bytes, 'x');
            body += "</pad></root>";
            return {fault.http_status, std::move(body)};
        }
        // A fault with no body and status 200, for instance one that only delays, falls through to
        // the real answer; handle has already read its delay. Another status without a body gets
        // the unauthorized text.
        if (!fault.body.empty() || fault.http_status != 200) {
            return {fault.http_status,
                    fault.body.empty() ? std::string(kUnauthorized) : fault.body};
        }
    }
    // Over plain HTTP no certificate is seen, so PairStatus is 0 there even for a paired client.
    const bool paired = request.https && paired_.count(request.client_certificate) > 0;
    if (request.path == "/serverinfo") return {200, serverinfo_xml(paired)};
    if (request.path == "/unpair") {
        const std::string* id = request.value("uniqueid");
        std::optional<PairingOutcome> outcome;
        if (id != nullptr) {
            if (auto run = sessions_.find(*id); run != sessions_.end()) {
                // A client drops a run it gave up on; after phase 3 that is the PIN check.
                const int phase = run->second.answered;
                outcome = PairingOutcome{
                    false,
                    fmt::format("the client broke off after phase {}{}", phase,
                                phase == 3 ? " (the PIN it holds is not the one entered)" : "")};
                sessions_.erase(run);
            }
            if (auto it = paired_by_id_.find(*id); it != paired_by_id_.end()) {
                paired_.erase(it->second);
                paired_by_id_.erase(it);
            }
        }
        lock.unlock();
        tell(outcome);
        return {200, "<root status_code=\"200\"/>"};
    }
    if (!paired) return {200, kUnauthorized};
    if (request.path == "/applist") {
        std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n";
        for (const FakeApp& app : config_.apps) {
            body += fmt::format(
                "<App>\n<IsHdrSupported>{}</IsHdrSupported>\n<AppTitle>{}</AppTitle>\n<ID>{}</"
                "ID>\n</App>\n",
                app.hdr ? 1 : 0, xml_escape(app.title), app.id);
        }
        return {200, body + "</root>\n"};
    }
    // The session URL of a launch or resume: the streaming side's, when it is joined.
    auto session_url = [&]() -> std::optional<std::string> {
        if (!config_.on_launch) return kSessionUrl;
        std::array<std::uint8_t, 16> key{};
        const std::string* rikey = request.value("rikey");
        const std::string* rikeyid = request.value("rikeyid");
        if (rikey) {
            if (auto bytes = host_crypto::unhex(*rikey); bytes && bytes->size() == key.size())
                std::copy(bytes->begin(), bytes->end(), key.begin());
        }
        // Parsed as a signed number and cut to 32 bits, so a negative id keeps its bit pattern: -1
        // becomes 0xFFFFFFFF.
        const auto id =
            rikeyid ? static_cast<std::uint32_t>(std::strtoll(rikeyid->c_str(), nullptr, 10)) : 0u;
        // Runs with mutex_ held, so the callback must not call the host's locking methods. An
        // empty result makes the caller answer that streaming did not start.
        return config_.on_launch(key, id);
    };
    constexpr const char* kNoStreaming =
        "<root status_code=\"503\" status_message=\"the streaming side did not start\"/>";
    if (request.path == "/launch") {
        const std::string* appid = request.value("appid");
        std::uint32_t app = 0;
        if (appid != nullptr)
            app = static_cast<std::uint32_t>(std::strtoul(appid->c_str(), nullptr, 10));
        if (app == 0 || request.value("rikey") == nullptr) {
            return {200, "<root status_code=\"400\" status_message=\"missing launch arguments\"/>"};
        }
        const auto url = session_url();
        if (!url) return {200, kNoStreaming};
        // Set only once there is a URL, so a failed start leaves the game state as it was.
        current_game_ = app;
        return {200, fmt::format("<root "
                                 "status_code=\"200\"><sessionUrl0>{}</sessionUrl0><gamesession>1</"
                                 "gamesession></root>",
                                 *url)};
    }
    if (request.path == "/resume") {
        if (current_game_ == 0 || config_.refuse_resume) {
            return {200,
                    "<root status_code=\"503\" status_message=\"no session to "
                    "resume\"><resume>0</resume></root>"};
        }
        const auto url = session_url();
        if (!url) return {200, kNoStreaming};
        return {
            200,
            fmt::format(
                "<root status_code=\"200\"><sessionUrl0>{}</sessionUrl0><resume>1</resume></root>",
                *url)};
    }
    if (request.path == "/cancel") {
        current_game_ = 0;
        return {200, "<root status_code=\"200\"><cancel>1</cancel></root>"};
    }
    return {404, "<root status_code=\"404\" status_message=\"not found\"/>"};
}

bool FakeHttpHost::pairing_uses_sha256() const {
    const std::string version = !config_.app_version.empty()
                                    ? config_.app_version
                                    : (config_.kind == HostKind::GameStream ? "7.1.431.0" : "7");
    return std::strtol(version.c_str(), nullptr, 10) >= 7;
}

// The outcome is reported after pair_step has returned, when its lock is gone, and before the
// reply goes to the client.
FakeHttpHost::Answer FakeHttpHost::pair_answer(const RecordedRequest& request) {
    std::optional<PairingOutcome> outcome;
    Answer answer = pair_step(request, outcome);
    tell(outcome);
    return answer;
}

// The host side of the five phases. Phases 1 to 4 come over plain HTTP, phase 5 over HTTPS with
// the client's certificate. Every refusal is an answer with paired 0, as real hosts send; the
// refusals of the host's own checks end the run with their reason in `outcome`.
FakeHttpHost::Answer FakeHttpHost::pair_step(const RecordedRequest& request,
                                             std::optional<PairingOutcome>& outcome) {
    namespace hc = host_crypto;
    constexpr const char* kRefused =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root "
        "status_code=\"200\"><paired>0</paired></root>\n";
    const auto paired_with = [](std::string_view element, std::string_view hex) {
        return Answer{
            200,
            fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">"
                        "<paired>1</paired><{0}>{1}</{0}></root>\n",
                        element, hex)};
    };
    const std::string* phrase = request.value("phrase");
    int phase = 0;
    // The argument present shows the phase. Later tests overrule earlier ones, so a request with
    // both clientchallenge and clientpairingsecret counts as phase 4.
    if (phrase != nullptr && *phrase == "getservercert") phase = 1;
    if (request.value("clientchallenge") != nullptr) phase = 2;
    if (request.value("serverchallengeresp") != nullptr) phase = 3;
    if (request.value("clientpairingsecret") != nullptr) phase = 4;
    if (phrase != nullptr && *phrase == "pairchallenge") phase = 5;
    const std::string* unique_id = request.value("uniqueid");
    if (phase == 0 || unique_id == nullptr) return {200, kRefused};

    std::optional<PairFault> fault;
    PinHook hook;
    {
        std::lock_guard lock(mutex_);
        if (pair_fault_ && pair_fault_->phase == phase) fault = pair_fault_;
        hook = pin_hook_;
    }
    const auto is = [&](PairFaultKind kind) { return fault && fault->kind == kind; };
    // These three faults return before the run is touched, so it stays as the last phase left it,
    // and the observer hears nothing.
    if (is(PairFaultKind::Reset)) return {200, "", Answer::Ending::Reset};
    if (is(PairFaultKind::CloseWithoutAnswer)) return {200, "", Answer::Ending::Close};
    if (is(PairFaultKind::Refuse)) return {200, kRefused};
    const std::chrono::milliseconds delay =
        is(PairFaultKind::Slow) ? fault->delay : std::chrono::milliseconds(0);
    const auto hex_out = [&](std::span<const std::uint8_t> bytes) {
        std::string text = hc::hex(bytes);
        // One digit less leaves a text that cannot be split into bytes: 32 digits become 31.
        if (is(PairFaultKind::OddHex)) text.pop_back();
        return text;
    };
    const auto with_delay = [&](Answer a) {
        a.delay = delay;
        return a;
    };
    const bool sha256 = pairing_uses_sha256();
    // A missing argument and one that unhex rejects both come out empty, so the phases treat them
    // alike.
    const auto value_bytes = [&](std::string_view key) -> std::optional<Bytes> {
        const std::string* text = request.value(key);
        return text != nullptr ? hc::unhex(*text) : std::nullopt;
    };

    if (phase == 1) {
        const auto refuse = [&](std::string why) {
            outcome = PairingOutcome{false, std::move(why)};
            return Answer{200, kRefused};
        };
        const auto salt = value_bytes("salt");
        const auto cert_text = value_bytes("clientcert");
        if (!salt || salt->size() != 16 || !cert_text)
            return refuse("phase 1: no 16-byte salt or no client certificate");
        // Built without the lock and stored only at the end, because the PIN hook may wait long
        // and the other port must go on answering.
        PairSession session;
        session.client = read_peer_certificate(
            std::string_view(reinterpret_cast<const char*>(cert_text->data()), cert_text->size()));
        if (!session.client) return refuse("phase 1: the client certificate does not read");
        // Like a user at the host's PIN dialog: the answer waits for the hook.
        std::optional<std::string> pin = hook ? hook() : std::nullopt;
        if (!pin) return refuse("no PIN was entered at the host");
        if (pin->size() != 4 ||
            !std::all_of(pin->begin(), pin->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse("the PIN entered is not four digits");
        // Shifts the last digit by one, 1239 becoming 1230, so host and client derive different
        // keys.
        if (is(PairFaultKind::WrongPin))
            (*pin)[3] = static_cast<char>('0' + ((*pin)[3] - '0' + 1) % 10);
        // The key is the first 16 bytes of the hash over the salt and the PIN digits as text, 20
        // bytes in all.
        Bytes seed = *salt;
        seed.insert(seed.end(), pin->begin(), pin->end());
        session.aes_key = hc::digest(sha256, seed);
        session.aes_key.resize(16);
        {
            std::lock_guard lock(mutex_);
            // The run holds on to the identity it shows, so replace_certificate in mid-run does
            // not mix two certificates in phases 2 and 3.
            session.shown = identity_;
        }
        if (is(PairFaultKind::ForeignCertificate))
            session.shown = HostIdentity::make("Another Host");
        if (!session.shown) return {200, kRefused};
        const std::string pem = session.shown->pem();
        const std::string hex =
            hex_out(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
        session.answered = 1;
        {
            std::lock_guard lock(mutex_);
            sessions_[*unique_id] = std::move(session);
        }
        return with_delay(paired_with("plaincert", hex));
    }

    // Held to the end of the function, as the iterator and the session reference point into
    // sessions_.
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*unique_id);
    // Ends the run: the host refuses for `why`.
    const auto refuse = [&](std::string why) {
        // Erasing kills the session reference taken below, so callers return at once with this
        // answer.
        outcome = PairingOutcome{false, std::move(why)};
        if (it != sessions_.end()) sessions_.erase(it);
        return Answer{200, kRefused};
    };
    if (phase == 5) {
        // Needs no open run: the certificate stored in phase 4 and shown over HTTPS is what
        // decides.
        const bool paired = request.https && paired_.count(request.client_certificate) > 0;
        if (!paired) return refuse("phase 5 came from a client that is not paired");
        if (it != sessions_.end()) sessions_.erase(it);
        outcome = PairingOutcome{true, {}};
        return with_delay({200,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root "
                           "status_code=\"200\"><paired>1</paired></root>\n"});
    }
    if (it == sessions_.end())
        return refuse(fmt::format("phase {} came without a run begun in phase 1", phase));
    PairSession& session = it->second;

    if (phase == 2) {
        const auto encrypted = value_bytes("clientchallenge");
        const auto challenge =
            encrypted ? hc::aes_ecb(false, session.aes_key, *encrypted) : std::nullopt;
        if (!challenge || challenge->size() != 16)
            return refuse("phase 2: the client's challenge is not 16 bytes");
        session.server_secret = hc::random(16);
        session.server_challenge = hc::random(16);
        // The hash covers the client's challenge, the signature of the host's certificate and a
        // secret still withheld, so the client can check it only after phase 3. The host's own
        // challenge follows: 32 + 16 bytes with SHA-256, 20 + 16 with SHA-1, the latter filled up
        // because AES-ECB takes whole blocks.
        Bytes input = *challenge;
        input.insert(input.end(), session.shown->signature().begin(),
                     session.shown->signature().end());
        input.insert(input.end(), session.server_secret.begin(), session.server_secret.end());
        Bytes plain = hc::digest(sha256, input);
        plain.insert(plain.end(), session.server_challenge.begin(), session.server_challenge.end());
        plain.resize((plain.size() + 15) / 16 * 16, 0);  // SHA-1: 36 bytes in three blocks
        if (is(PairFaultKind::ShortAnswer)) plain.resize(32);
        const auto encrypted_answer = hc::aes_ecb(true, session.aes_key, plain);
        if (!encrypted_answer) return refuse("phase 2: the answer cannot be encrypted");
        session.answered = 2;
        return with_delay(paired_with("challengeresponse", hex_out(*encrypted_answer)));
    }
    if (phase == 3) {
        const auto encrypted = value_bytes("serverchallengeresp");
        const auto hash =
            encrypted ? hc::aes_ecb(false, session.aes_key, *encrypted) : std::nullopt;
        if (!hash || hash->size() != 32)
            return refuse("phase 3: the client's hash is not 32 bytes");
        // Kept unchecked for now: it covers a client secret that is shown only in phase 4.
        session.client_hash = *hash;
        // Reveals the phase 2 secret, signed with the key of the certificate shown, so the client
        // can recompute the phase 2 hash and see that both belong together.
        Bytes secret = session.server_secret;
        Bytes signature = hc::sign_sha256(session.shown->key(), session.server_secret);
        // Changes one byte in the middle, so the length is right and only the verification fails.
        if (is(PairFaultKind::BadSignature) && !signature.empty())
            signature[signature.size() / 2] ^= 0x5A;
        secret.insert(secret.end(), signature.begin(), signature.end());
        if (is(PairFaultKind::ShortAnswer)) secret.resize(15);
        session.answered = 3;
        return with_delay(paired_with("pairingsecret", hex_out(secret)));
    }
    // Phase 4: the client proves its key, and its phase-3 hash must match the secret it now shows.
    const auto proof = value_bytes("clientpairingsecret");
    if (!proof || proof->size() <= 16) return refuse("phase 4: the client's secret is too short");
    const std::span<const std::uint8_t> client_secret = std::span(*proof).first(16);
    const std::span<const std::uint8_t> signature = std::span(*proof).subspan(16);
    // The same recipe as in phase 2 with the roles swapped: host challenge, signature of the
    // client's certificate, client secret. A SHA-1 result of 20 bytes is filled with zeros to 32,
    // the length the phase 3 check demands.
    Bytes input = session.server_challenge;
    input.insert(input.end(), session.client->signature.begin(), session.client->signature.end());
    input.insert(input.end(), client_secret.begin(), client_secret.end());
    Bytes expected = hc::digest(sha256, input);
    expected.resize(32, 0);
    // The signature proves that the client holds its certificate's key; the equal hash proves that
    // it read the host's challenge, which takes the key made from the PIN.
    const bool good =
        hc::verify_sha256(session.client->public_key.get(), client_secret, signature) &&
        expected == session.client_hash;
    if (!good) return refuse("phase 4: the client's proof does not match its phase 3 hash");
    session.answered = 4;
    // From here on the certificate counts as paired, before phase 5 has come. The run is kept for
    // phase 5 to end, and paired_by_id_ lets /unpair find the certificate by uniqueid.
    paired_.insert(session.client->der);
    paired_by_id_[*unique_id] = session.client->der;
    return with_delay({200,
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root "
                       "status_code=\"200\"><paired>1</paired></root>\n"});
}

}  // namespace pelsar::fakehost
