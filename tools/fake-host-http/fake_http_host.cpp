#include "fake_http_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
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

#include "common/thread.h"
#include "tessaline/host/query.h"

namespace pelsar::fake_host {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kIoTimeoutSeconds = 5;
constexpr const char* kSessionUrl = "rtsp://127.0.0.1:48010";
constexpr const char* kUnauthorized =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\" status_message=\"The client "
    "is not authorized. Certificate verification failed.\"/>\n";

std::string xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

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
        const std::string why = std::strerror(errno);
        ::close(fd);
        return tl::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, why));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::make_pair(fd, ntohs(sa.sin_port));
}

// The host's own self-signed certificate and key, made at start.
bool make_identity(SSL_CTX* ctx, std::vector<std::uint8_t>& der) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("NVIDIA GameStream Server"), -1, -1, 0);
        ok = X509_set_version(cert, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 86'400) != nullptr &&
             X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
             SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    if (ok) {
        unsigned char* bytes = nullptr;
        const int n = i2d_X509(cert, &bytes);
        ok = n > 0;
        if (ok) der.assign(bytes, bytes + n);
        OPENSSL_free(bytes);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Any client certificate is taken; whether it is paired is judged per request.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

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
            const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                          : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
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

const std::string* RecordedRequest::value(std::string_view key) const {
    for (const auto& [k, v] : query) {
        if (k == key) return &v;
    }
    return nullptr;
}

FakeHttpHost::FakeHttpHost(HttpHostConfig config) : config_(std::move(config)) {
    unique_id_ = tessaline::host::uuid_to_string(tessaline::host::uuid_v4());
}

tl::expected<std::unique_ptr<FakeHttpHost>, std::string> FakeHttpHost::start(HttpHostConfig config) {
    std::unique_ptr<FakeHttpHost> host(new FakeHttpHost(std::move(config)));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    host->tls_ = ctx;
    if (ctx == nullptr || !make_identity(ctx, host->certificate_der_)) {
        ERR_clear_error();
        return tl::unexpected(std::string("cannot make the host's TLS identity"));
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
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
    host->http_thread_ = std::thread([self] {
        pelsar::set_current_thread_name("fakehost-http");
        self->serve(self->http_listener_, false);
    });
    host->https_thread_ = std::thread([self] {
        pelsar::set_current_thread_name("fakehost-https");
        self->serve(self->https_listener_, true);
    });
    return host;
}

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

void FakeHttpHost::set_current_game(std::uint32_t app_id) {
    std::lock_guard lock(mutex_);
    current_game_ = app_id;
}

std::uint32_t FakeHttpHost::current_game() const {
    std::lock_guard lock(mutex_);
    return current_game_;
}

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
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(peer, &der);
            if (n > 0) request.client_certificate.assign(der, der + n);
            OPENSSL_free(der);
            X509_free(peer);
        }
    }
    const Connection conn{fd, ssl};
    std::string head;
    char buffer[4096];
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
    Answer reply{400, "bad request"};
    std::chrono::milliseconds delay{0};
    if (line_end != std::string::npos && sp1 != std::string::npos && sp2 != std::string::npos &&
        line.substr(0, sp1) == "GET") {
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::size_t q = target.find('?');
        request.path = target.substr(0, q);
        if (q != std::string::npos) request.query = tessaline::host::parse_form_pairs(target.substr(q + 1));
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (auto it = faults_.find(request.path); it != faults_.end()) delay = it->second.delay;
        }
        reply = answer(request);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        reply.status, reason_phrase(reply.status), reply.body.size());
    if (conn.write_all(response)) conn.write_all(reply.body);
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
}

std::string FakeHttpHost::serverinfo_xml(bool paired) const {
    const bool gamestream = config_.kind == HostKind::GameStream;
    const bool busy = current_game_ != 0;
    const std::string state =
        gamestream ? (busy ? "Mjolnir_SERVER_BUSY" : "Mjolnir_SERVER_FREE") : (busy ? "SUNSHINE_SERVER_BUSY" : "SUNSHINE_SERVER_FREE");
    std::string extra;
    if (config_.kind == HostKind::Apollo) {
        extra = "<Permission>" + std::to_string(0x071F1F00) + "</Permission>\n<currentgameuuid></currentgameuuid>\n";
    } else if (config_.kind == HostKind::FoundationSunshine) {
        extra = "<SunshineVersion>2025.122.141614</SunshineVersion>\n<appListEtag>a1b2c3</appListEtag>\n";
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
        "<hostname>{}</hostname>\n<appversion>{}</appversion>\n<GfeVersion>3.23.0.74</GfeVersion>\n"
        "<uniqueid>{}</uniqueid>\n<HttpsPort>{}</HttpsPort>\n<ExternalPort>{}</ExternalPort>\n"
        "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC>\n<mac>00:1a:2b:3c:4d:5e</mac>\n"
        "<LocalIP>127.0.0.1</LocalIP>\n<ServerCodecModeSupport>{}</ServerCodecModeSupport>\n"
        "<PairStatus>{}</PairStatus>\n<currentgame>{}</currentgame>\n<state>{}</state>\n{}</root>\n",
        xml_escape(config_.host_name), gamestream ? "7.1.431.0" : "7.1.431.-1", unique_id_, https_port_,
        http_port_, gamestream ? 0x301 : 0x20301, paired ? 1 : 0, current_game_, state, extra);
}

FakeHttpHost::Answer FakeHttpHost::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto it = faults_.find(request.path); it != faults_.end()) {
        const Fault& fault = it->second;
        if (fault.filler_bytes > 0) {
            std::string body = "<root status_code=\"200\"><pad>";
            body.append(fault.filler_bytes, 'x');
            body += "</pad></root>";
            return {fault.http_status, std::move(body)};
        }
        if (!fault.body.empty() || fault.http_status != 200) {
            return {fault.http_status, fault.body.empty() ? std::string(kUnauthorized) : fault.body};
        }
    }
    const bool paired = request.https && paired_.count(request.client_certificate) > 0;
    if (request.path == "/serverinfo") return {200, serverinfo_xml(paired)};
    if (!paired) return {200, kUnauthorized};
    if (request.path == "/applist") {
        std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n";
        for (const FakeApp& app : config_.apps) {
            body += fmt::format("<App>\n<IsHdrSupported>{}</IsHdrSupported>\n<AppTitle>{}</AppTitle>\n<ID>{}</ID>\n</App>\n",
                                app.hdr ? 1 : 0, xml_escape(app.title), app.id);
        }
        return {200, body + "</root>\n"};
    }
    if (request.path == "/launch") {
        const std::string* appid = request.value("appid");
        std::uint32_t app = 0;
        if (appid != nullptr) app = static_cast<std::uint32_t>(std::strtoul(appid->c_str(), nullptr, 10));
        if (app == 0 || request.value("rikey") == nullptr) {
            return {200, "<root status_code=\"400\" status_message=\"missing launch arguments\"/>"};
        }
        current_game_ = app;
        return {200, fmt::format("<root status_code=\"200\"><sessionUrl0>{}</sessionUrl0><gamesession>1</gamesession></root>",
                                 kSessionUrl)};
    }
    if (request.path == "/resume") {
        if (current_game_ == 0) {
            return {200, "<root status_code=\"503\" status_message=\"no session to resume\"><resume>0</resume></root>"};
        }
        return {200, fmt::format("<root status_code=\"200\"><sessionUrl0>{}</sessionUrl0><resume>1</resume></root>",
                                 kSessionUrl)};
    }
    if (request.path == "/cancel") {
        current_game_ = 0;
        return {200, "<root status_code=\"200\"><cancel>1</cancel></root>"};
    }
    return {404, "<root status_code=\"404\" status_message=\"not found\"/>"};
}

}  // namespace pelsar::fake_host
