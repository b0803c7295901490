/*
 * Builds request URLs for the host's control API, runs each as a single blocking GET over libcurl
 * and sorts what goes wrong into typed errors. A builder writes the client identification and any
 * extra pairs into the URL; fetch then creates a curl handle and an Exchange, which the header,
 * body and TLS callbacks fill while the transfer runs. Where a callback refuses an answer or a
 * certificate it records the reason in the Exchange, because curl's result code alone would not
 * tell it. Afterwards curl_failure reads those reasons before it falls back to curl's own code and
 * text.
 */
#include "transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/panic.h"
#include "base/utf8.h"

namespace tessaline::host {
namespace {

using detail::kTarget;
using pelsar::log::Field;
using pelsar::log::Level;

constexpr std::chrono::milliseconds kPlainTimeout{10'000};
constexpr std::chrono::milliseconds kPairingTimeout{90'000};

// curl_global_init must come before other libcurl use and runs once per process; threads that
// arrive during the first call wait for it. Both build_request and fetch call this, since URL
// parsing can be the first use of curl.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            pelsar::panic("curl_global_init failed");
    });
}

// Connections made close-on-exec (curl's own sockets are not): no program started later
// inherits one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks of one request learn; curl hands it back to them as user data.
struct Exchange {
    const HostHttpClient* client = nullptr;
    CURL* handle = nullptr;
    std::string status_line;
    std::vector<std::string> headers;
    std::optional<long> refused_status;  // 400 to 599: the body is not read
    bool head_logged = false;
    bool body_too_large = false;
    bool pin_mismatch = false;
    std::string tls_setup_error;
    std::string body;
};

std::string trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return std::string(line);
}

void log_head(Exchange& x) {
    if (x.head_logged) return;
    // Set before the level check, so the head counts as handled even when debug logging is off.
    // on_header and fetch both call this for the same response, and the second call does nothing.
    x.head_logged = true;
    if (!pelsar::log::enabled(Level::Debug, kTarget)) return;
    std::string headers;
    for (const std::string& h : x.headers) {
        if (!headers.empty()) headers += ", ";
        headers += fmt::format("{:?}", h);
    }
    long status = 0;
    curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
    pelsar::log::emit(Level::Debug, kTarget, "received response",
                      {Field{"response", fmt::format("Response {{ status: {}, headers: [{}] }}",
                                                     status, headers)}});
}

// curl calls this once per complete header line. The catch keeps C++ exceptions from unwinding
// through curl's C frames; a return other than the byte count makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    try {
        const std::string line = trim_line(std::string_view(data, total));
        if (line.substr(0, 5) == "HTTP/") {
            // A new head (after an interim 1xx answer) replaces the old one.
            x.status_line = line;
            x.headers.clear();
            return total;
        }
        if (!line.empty()) {
            x.headers.push_back(line);
            return total;
        }
        // Only the blank line that ends a head gets here, so the status is known. For a 404 the
        // status is stored and 0 is returned for a 2-byte line; curl then ends with a write error,
        // and curl_failure reports the 404 instead. A 1xx answer passes without being logged.
        long status = 0;
        curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400 && status <= 599) {
            x.refused_status = status;
            return 0;  // stops the transfer before the body
        }
        if (status >= 200) log_head(x);
        return total;
    } catch (...) {
        return 0;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    // Tested before the append, so the stored body never exceeds the limit. With 10,485,000 bytes
    // held, a block of 760 reaches exactly 10,485,760 and is kept, while one of 761 stops the
    // transfer.
    if (x.body.size() + total > kMaxBodyBytes) {
        x.body_too_large = true;
        return 0;
    }
    try {
        x.body.append(data, total);
    } catch (...) {
        return 0;
    }
    return total;
}

// The pinned check: the end-entity certificate's DER must equal the pinned DER byte for byte.
// Chain, name, OCSP and validity dates are not looked at.
int verify_pinned(X509_STORE_CTX* store, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const std::vector<std::uint8_t>& pinned = *x.client->pinned;
    // A null output pointer makes i2d_X509 allocate the buffer, which must then be freed here. On
    // failure the length is negative and the comparison is skipped.
    unsigned char* der = nullptr;
    const int length = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    // The sizes are compared before the bytes, since std::equal reads as many bytes from der as
    // pinned holds.
    const bool same = length >= 0 && static_cast<std::size_t>(length) == pinned.size() &&
                      std::equal(pinned.begin(), pinned.end(), der);
    OPENSSL_free(der);
    if (same) return 1;
    x.pin_mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// curl calls this after its own set-up of the context and before the handshake, so what is set
// here wins. A failure stores a text in tls_setup_error and returns an error code that ends the
// request.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        x.tls_setup_error = "the TLS protocol versions 1.2 and 1.3 are not available";
        return CURLE_SSL_CIPHER;
    }
    if (x.client->pinned) {
        // fetch turned curl's peer check off, which leaves the context in a mode where a client
        // ignores a failed verification. SSL_VERIFY_PEER makes the 0 from verify_pinned abort the
        // handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, &x);
    }
    if (const auto& creds = x.client->credentials) {
        const unsigned char* p = creds->private_key.data();
        EVP_PKEY* key =
            d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(creds->private_key.size()));
        if (key == nullptr) {
            // Entries left in the thread's OpenSSL error queue could be taken for the outcome of a
            // later TLS call.
            ERR_clear_error();
            x.tls_setup_error = "the client key is invalid";
            return CURLE_SSL_CERTPROBLEM;
        }
        // The certificate goes in first; the last call then confirms that the key belongs to it.
        // The context holds its own reference to the key, so the local one is released whatever
        // the outcome.
        const bool ok =
            SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(creds->certificate.size()),
                                         creds->certificate.data()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
        if (!ok) {
            ERR_clear_error();
            x.tls_setup_error = "the client certificate is invalid";
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

TransportError curl_failure(CURLcode code, const Exchange& x, const char* errbuf) {
    TransportError e;
    long os_errno = 0;
    curl_easy_getinfo(x.handle, CURLINFO_OS_ERRNO, &os_errno);
    const std::string curl_text =
        errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    // Recorded reasons outrank curl's code, since a refused status and an oversized body can both
    // come back as a plain write error. These early returns do not set timed_out or io; only a
    // failure without a recorded reason gets classified.
    if (x.refused_status) {
        e.http_status = x.refused_status;
        e.text = fmt::format("the host answered with HTTP status {}", *x.refused_status);
        return e;
    }
    if (x.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        e.text = fmt::format("the response body is longer than {} bytes", kMaxBodyBytes);
        return e;
    }
    if (!x.tls_setup_error.empty()) {
        e.text = "TLS set-up failed: " + x.tls_setup_error;
        return e;
    }
    if (x.pin_mismatch) {
        e.text = "the TLS handshake failed: the host's certificate is not the pinned one";
        return e;
    }
    e.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    e.io = classify_io(code, os_errno, curl_text);
    const bool tls = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                     code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER;
    e.text = (tls ? "the TLS handshake failed: " : "") + curl_text;
    return e;
}

// Errors leave fetch through here, so each is logged once; send_request passes them on without
// logging and logs just its own parse errors.
tl::expected<std::string, HttpClientError> fail(HttpClientError error) {
    detail::log_failure(error);
    return tl::unexpected(std::move(error));
}

}  // namespace

ClientInfo ClientInfo::make(std::string unique_id) {
    return ClientInfo{std::move(unique_id), uuid_v4()};
}

std::string describe(const ClientInfo& info) {
    return fmt::format("ClientInfo {{ unique_id: {:?}, uuid: <redacted> }}", info.unique_id);
}

void append_client_info(Query& query, const ClientInfo& info) {
    query.append_pair("uniqueid", info.unique_id);
    query.append_pair("uuid", uuid_to_string(info.uuid));
}

tl::expected<RequestUrl, UrlError> build_request(bool https, const ClientInfo& info,
                                                 std::string_view authority, std::string_view path,
                                                 const QueryPairs& pairs) {
    ensure_curl();
    std::string prefix = fmt::format("{}://{}{}", https ? "https" : "http", authority, path);
    // Taken before the question mark is added, so it is that character's index. With http, the
    // authority pc:80 and the path /serverinfo the prefix has 7 + 5 + 11 = 23 characters, and the
    // mark lands at index 23.
    const std::size_t query_start = prefix.size();
    prefix.push_back('?');
    Query query(std::move(prefix));
    append_client_info(query, info);
    if (pairs) pairs(query);
    RequestUrl url{std::move(query).take(), query_start};
    // The parsed form is only a check and is dropped; the text itself is what fetch hands to curl.
    std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
    if (!parsed) pelsar::panic("curl_url failed");
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.text.c_str(), 0);
    if (rc != CURLUE_OK) return tl::unexpected(UrlError{curl_url_strerror(rc)});
    return url;
}

tl::expected<RequestUrl, UrlError> build_serverinfo_request(bool https, const ClientInfo& info,
                                                            std::string_view authority) {
    return build_request(https, info, authority, "/serverinfo");
}
tl::expected<RequestUrl, UrlError> build_applist_request(bool https, const ClientInfo& info,
                                                         std::string_view authority) {
    return build_request(https, info, authority, "/applist");
}
tl::expected<RequestUrl, UrlError> build_unpair_request(bool https, const ClientInfo& info,
                                                        std::string_view authority) {
    return build_request(https, info, authority, "/unpair");
}
tl::expected<RequestUrl, UrlError> build_cancel_request(bool https, const ClientInfo& info,
                                                        std::string_view authority) {
    return build_request(https, info, authority, "/cancel");
}
tl::expected<RequestUrl, UrlError> build_launch_request(bool https, const ClientInfo& info,
                                                        std::string_view authority,
                                                        const LaunchRequest& launch) {
    // The capture by reference holds because build_request runs the function before it returns and
    // does not keep it.
    return build_request(https, info, authority, "/launch",
                         [&](Query& q) { append_launch_query(q, launch); });
}
tl::expected<RequestUrl, UrlError> build_resume_request(bool https, const ClientInfo& info,
                                                        std::string_view authority,
                                                        const LaunchRequest& launch) {
    return build_request(https, info, authority, "/resume",
                         [&](Query& q) { append_launch_query(q, launch); });
}
tl::expected<RequestUrl, UrlError> build_pair_request(bool https, const ClientInfo& info,
                                                      std::string_view authority,
                                                      const QueryPairs& phase_pairs) {
    return build_request(https, info, authority, "/pair", phase_pairs);
}

std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::ConnectionReset:
            return "ConnectionReset";
        case IoKind::ConnectionAborted:
            return "ConnectionAborted";
        case IoKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoKind::BrokenPipe:
            return "BrokenPipe";
        case IoKind::UnexpectedEof:
            return "UnexpectedEof";
    }
    return "?";
}

// The error number is the most exact source and is tried first, but it can be 0 after a read or
// TLS error. The text is searched next: error number 0 with a text containing "unexpected eof"
// gives UnexpectedEof. The result code comes last, and a failure that none of them recognises has
// no kind.
std::optional<IoKind> classify_io(int curl_code, long os_errno, std::string_view curl_text) {
    switch (os_errno) {
        case ECONNRESET:
            return IoKind::ConnectionReset;
        case ECONNABORTED:
            return IoKind::ConnectionAborted;
        case ECONNREFUSED:
            return IoKind::ConnectionRefused;
        case EPIPE:
            return IoKind::BrokenPipe;
        default:
            break;
    }
    const auto has = [&](std::string_view word) {
        return curl_text.find(word) != std::string_view::npos;
    };
    if (has("Connection reset")) return IoKind::ConnectionReset;
    if (has("Connection refused")) return IoKind::ConnectionRefused;
    if (has("Broken pipe")) return IoKind::BrokenPipe;
    if (has("unexpected eof") || has("Unexpected EOF")) return IoKind::UnexpectedEof;
    switch (curl_code) {
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return IoKind::UnexpectedEof;
        default:
            return std::nullopt;
    }
}

std::string TransportError::message() const {
    return io ? fmt::format("{} ({})", text, io_kind_name(*io)) : text;
}

std::string TransportError::debug() const {
    return fmt::format("Error {{ kind: {}, status: {}, timed_out: {}, message: {:?} }}",
                       io ? io_kind_name(*io) : std::string_view("Other"),
                       http_status ? fmt::format("Some({})", *http_status) : "None", timed_out,
                       text);
}

// kind_ decides which member is dereferenced, with no further check, so an error must hold the
// member that matches its kind.
std::string HttpClientError::message() const {
    switch (kind_) {
        case Kind::Transport:
            return "curl: " + transport_->message();
        case Kind::Parse:
            return "parse: " + response_->message();
        case Kind::Http:
            return "http: " + url_->text;
    }
    return {};
}

std::string HttpClientError::debug() const {
    switch (kind_) {
        case Kind::Transport:
            return "Transport(" + transport_->debug() + ")";
        case Kind::Parse:
            return "Parse(" + response_->debug() + ")";
        case Kind::Http:
            return fmt::format("Http({:?})", url_->text);
    }
    return {};
}

// Null credentials and a null pin leave curl's certificate checks alone, so an https request with
// this client is verified by curl's default rules.
HostHttpClient plain_http_client_new() {
    return HostHttpClient{kPlainTimeout, nullptr, nullptr};
}
HostHttpClient pairing_http_client_new() {
    return HostHttpClient{kPairingTimeout, nullptr, nullptr};
}

// Turns three PEM blocks into a client that fetch can use for pinned TLS. Whatever encoding the
// key came in, it is stored as PKCS#8 DER; the certificates are taken over as they are, and
// whether key and certificate belong together is first tested in on_ssl_context.
tl::expected<HostHttpClient, TransportError> with_certificates(const PemBlock& private_key,
                                                               const PemBlock& certificate,
                                                               const PemBlock& server_certificate) {
    pelsar::log::Span span("with_certificates");
    const auto refuse = [](std::string text) {
        pelsar::log::emit(Level::Error, kTarget, "cannot make the pinned client",
                          {Field{"error", text}});
        return tl::unexpected(TransportError::of(std::move(text)));
    };
    if (!private_key.holds_key()) return refuse("the key block holds no PEM-encoded private key");
    // Round trip through PEM text: the key must read back as PKCS#8, PKCS#1 or SEC1.
    const std::string text = pem_write(private_key);
    auto reread = pem_parse(text);
    if (!reread) return refuse("the key block holds no PEM-encoded private key");
    const unsigned char* p = reread->contents.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(reread->contents.size()));
    if (key == nullptr) {
        ERR_clear_error();
        return refuse("the key block holds no PEM-encoded private key");
    }
    // i2d_PKCS8_PRIV_KEY_INFO allocates this buffer. Both key objects can be freed before it is
    // used because the DER is independent of them, and freeing a null info does nothing.
    unsigned char* pkcs8 = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int length = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8) : -1;
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
    if (length <= 0) {
        ERR_clear_error();
        return refuse("the private key cannot be written as PKCS#8");
    }
    auto creds = std::make_shared<ClientCredentials>();
    creds->certificate = certificate.contents;
    creds->private_key.assign(pkcs8, pkcs8 + length);
    OPENSSL_clear_free(pkcs8, static_cast<std::size_t>(length));
    return HostHttpClient{
        kPlainTimeout, std::move(creds),
        std::make_shared<const std::vector<std::uint8_t>>(server_certificate.contents)};
}

namespace detail {

void log_failure(const HttpClientError& error) {
    pelsar::log::emit(Level::Error, kTarget, "request failed", {Field{"error", error.message()}});
}

tl::expected<std::string, HttpClientError> fetch(const HostHttpClient& client, bool https,
                                                 const ClientInfo& info, std::string_view hostport,
                                                 const RequestBuilder& builder) {
    ensure_curl();
    auto url = builder(https, info, hostport);
    if (!url) return fail(HttpClientError::http(std::move(url.error())));
    // The query is left out, which keeps the uuid and the builder's pairs out of this log line.
    pelsar::log::emit(Level::Debug, kTarget, "sending request",
                      {Field{"url", std::string(url->without_query())}});

    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle)
        return fail(HttpClientError::transport(TransportError::of("curl_easy_init failed")));
    CURL* h = handle.get();
    Exchange x;
    x.client = &client;
    x.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url->text.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer is therefore not followed; its own body is read and returned like that of a
    // 200.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would be process-wide and unsuited to
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // hosts are reached directly, never through a proxy
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Lets curl refuse an announced length above the limit before reading the body; on_body covers
    // answers that announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    if (https) {
        curl_easy_setopt(h, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
        if (client.pinned) {
            // The pinned check in the context callback stands in for chain and name checks.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        // A resumed session skips the certificate exchange, so verify_pinned would not see the
        // host's certificate.
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &x);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return fail(HttpClientError::transport(curl_failure(rc, x, errbuf)));
    log_head(x);
    // Checked here because the parsers receive text; parse_xml tells pugixml that its input is
    // UTF-8.
    if (!pelsar::utf8::is_valid(x.body)) {
        return fail(
            HttpClientError::transport(TransportError::of("the response body is not UTF-8 text")));
    }
    // x.body is a member, so a plain return would copy it; up to 10 MiB are moved instead.
    return std::move(x.body);
}

}  // namespace detail
}  // namespace tessaline::host
