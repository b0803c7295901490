/*
 * Runs the host HTTP client through URL building, the mapping of errno and curl codes to IoKind,
 * plain requests to an in-process FakeHttpHost, and TLS requests pinned to one certificate against
 * a spawned openssl s_server. Many requests go through get_raw, whose parser takes any text, so a
 * failure there belongs to the transport; kServerInfo is used where the parser's own verdict
 * counts. A test steers the fake host with set_fault before it sends. In the TLS tests the
 * TempFolder is declared ahead of the SServer, because the certificate, key and log files live in
 * it and must outlast the process.
 */
#include "transport.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "fake_http_host.h"
#include "log_capture.h"
#include "server_info_parse.h"
#include "tessaline/host/crypto.h"
#include "tessaline/host/errors.h"
#include "test_identity.h"
#include "tool_run.h"

using namespace tessaline::host;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::Fault;

// POSIX leaves this declaration to the program. It hands the test's own environment to the spawned
// server.
extern char** environ;

namespace {

// A server certificate for openssl s_server, valid or already expired, written as PEM files.
struct ServerCert {
    std::string cert_path;
    std::string key_path;
    // The same certificate as in cert_path, but as DER bytes, the form in which the tests hand it
    // to a client as the pin.
    PemBlock certificate;
};

// Makes a self-signed certificate with a fresh 2048-bit key. Its common name matches no address
// the tests connect to, so a request that succeeds shows that the host name was not what decided.
ServerCert make_server_cert(const TempFolder& dir, const std::string& name, bool expired) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // This points into the certificate and is not a copy: the entry added below changes the
    // certificate itself, and the name must not be freed.
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("some.other.name"), -1, -1,
                               0);
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_set_issuer_name(cert, subject);
    // Both offsets are seconds from now, and 86,400 is one day. An expired certificate ran from
    // three days ago to one day ago; a valid one began a minute ago, so it is already in force at
    // the handshake, and ends tomorrow.
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3 * 86'400 : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -86'400 : 86'400);
    X509_set_pubkey(cert, key);
    // Signing comes after all the setters, because the signature covers the name, serial number,
    // dates and public key as they are at this moment.
    X509_sign(cert, key, EVP_sha256());
    ServerCert out{dir.file(name + ".crt"), dir.file(name + ".key"), {}};
    FILE* f = std::fopen(out.cert_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.key_path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // Starting from null makes i2d_X509 allocate the buffer and return its length. The bytes are
    // copied into the PemBlock before OPENSSL_free releases them.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    out.certificate = PemBlock{"CERTIFICATE", {}, std::vector<std::uint8_t>(der, der + n)};
    OPENSSL_free(der);
    X509_free(cert);
    // The certificate took its own reference to the key in X509_set_pubkey, so both objects are
    // released here.
    EVP_PKEY_free(key);
    return out;
}

// openssl s_server on a free loopback port, asking for a client certificate, answering every
// GET with its status page.
class SServer {
  public:
    // Starts the process and then waits until its log names the port. If the spawn fails or the
    // line does not appear in time, port() stays 0, so a test must check it before connecting. The
    // certificate files must already be written.
    SServer(const TempFolder& dir, const ServerCert& cert, std::vector<std::string> extra = {})
        : log_(dir.file("s_server." + std::to_string(counter_++) + ".log")) {
        // Port 0 lets the system choose a free one. -Verify with a capital V makes a client
        // certificate mandatory, where -verify would only request it. Standard input is /dev/null,
        // so -ign_eof tells the server not to stop at end of file there.
        std::vector<std::string> args = {
            "openssl", "s_server",    "-accept", "127.0.0.1:0", "-cert", cert.cert_path,
            "-key",    cert.key_path, "-Verify", "1",           "-www",  "-ign_eof"};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers refer to the strings in args, so args must not grow or change from here
        // until the spawn has returned. The spawn call finds the end of the list by the null
        // pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The order matters: descriptor 2 copies whatever descriptor 1 is at that moment, so the
        // log must be opened on 1 first for both streams to reach it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawnp reports failure by its return value. Resetting pid_ to -1 then makes both
        // the wait loop and the destructor skip a process that does not exist.
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const std::regex accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
        // At most 200 looks with 25 ms between them, so about five seconds before giving up.
        for (int i = 0; i < 200 && pid_ > 0 && port_ == 0; ++i) {
            std::smatch m;
            const std::string text = output();
            if (std::regex_search(text, m, accept))
                port_ = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~SServer() {
        // The wait after the signal reaps the child, so the process is gone and its port is closed
        // before the next server starts or the folder is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
    // Reads the whole log again on each call, so the text grows while the server runs; tests also
    // print it when a check fails.
    std::string output() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    // Numbers the log files, so two servers in one folder, as in the loop over TLS versions, do
    // not overwrite each other's output.
    static inline int counter_ = 0;
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Any answer text, kept as it came.
struct RawBody {
    std::string text;
};
// Gives the length alone, so the bytes of a body, which can reach almost ten mebibytes here, stay
// out of the text.
std::string describe(const RawBody& body) {
    return fmt::format("RawBody({} bytes)", body.text.size());
}
// Accepts every text, so an error from a request that uses it arose before the parser ran.
const ResponseParser<RawBody> kRaw =
    [](std::string_view text) -> tl::expected<RawBody, ResponseError> {
    return RawBody{std::string(text)};
};
const ResponseParser<ServerInfoResponse> kServerInfo = [](std::string_view text) {
    return serverinfo_parse(text);
};

// Builds a client that presents the shared test identity and expects exactly `server` from the
// other side. It aborts on failure because a gtest ASSERT can only be used in a function that
// returns void.
HostHttpClient pinned_to(const PemBlock& server) {
    const auto& id = test_identity();
    auto client = with_certificates(id.private_key, id.certificate, server);
    if (!client) std::abort();
    return *client;
}

// Each call makes its own ClientInfo and so sends a new uuid. `https` must fit the port in
// `hostport`, since nothing here derives one from the other.
tl::expected<RawBody, HttpClientError> get_raw(const HostHttpClient& client, bool https,
                                               const std::string& hostport) {
    const ClientInfo info = ClientInfo::make(std::string(kDefaultUniqueId));
    return send_request<RawBody>(https, client, info, hostport, "/serverinfo",
                                 build_serverinfo_request, kRaw);
}

// Returns null after recording the failure, so a caller must stop with ASSERT_TRUE before it uses
// the pointer.
std::unique_ptr<FakeHttpHost> start_host(
    pelsar::fakehost::HostKind kind = pelsar::fakehost::HostKind::Sunshine) {
    pelsar::fakehost::HttpHostConfig config;
    config.kind = kind;
    auto host = FakeHttpHost::start(config);
    if (!host) {
        ADD_FAILURE() << host.error();
        return nullptr;
    }
    // The unique_ptr inside the result cannot be copied, so it has to be moved out.
    return std::move(*host);
}

std::string plain_address(const FakeHttpHost& host) {
    return "127.0.0.1:" + std::to_string(host.http_port());
}

}  // namespace

TEST(RequestUrl, ClientInfoComesFirstAndIsEncoded) {
    // The id holds a space and an ampersand on purpose. Unescaped, the ampersand would end the
    // value at "my id" and start a new parameter named "more".
    const ClientInfo info = ClientInfo::make("my id&more");
    auto url = build_request(false, info, "127.0.0.1:47989", "/pair",
                             [](Query& q) { q.append_pair("phrase", "x y"); });
    ASSERT_TRUE(url) << url.error().text;
    // The pattern fixes the order uniqueid, uuid, then whatever the callback appends. The 4 and
    // the [89ab] are the version and variant digits of a random UUID.
    const std::regex form(
        "http://127\\.0\\.0\\.1:47989/pair\\?uniqueid=my%20id%26more&uuid="
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}&phrase=x%20y");
    EXPECT_TRUE(std::regex_match(url->text, form)) << url->text;
    EXPECT_EQ(url->without_query(), "http://127.0.0.1:47989/pair");
    EXPECT_NE(ClientInfo::make("a").uuid, info.uuid);
    EXPECT_EQ(describe(info), "ClientInfo { unique_id: \"my id&more\", uuid: <redacted> }");

    auto v6 = build_cancel_request(true, info, "[::1]:47984");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->without_query(), "https://[::1]:47984/cancel");
    // Refused for a space in the host, a bracket that is not closed, and a port above 65535. The
    // error must come back as a value while the URL is built, before any connection.
    for (const char* bad : {"host name:1", "[::1:47984", "h:99999999"}) {
        auto refused = build_applist_request(false, info, bad);
        EXPECT_FALSE(refused) << bad;
        // EXPECT_FALSE lets the test go on after a failure, and a result that holds a URL has no
        // error to read.
        if (!refused) {
            EXPECT_EQ(HttpClientError::http(refused.error()).message().substr(0, 6), "http: ");
        }
    }
}

TEST(IoKind, MappedFromErrnoAndCurl) {
    struct Case {
        int curl;
        // Zero means that no system error was reported, and the kind then has to come from the
        // curl code or the text.
        long os_errno;
        const char* text;
        std::optional<IoKind> kind;
    };
    // The reset and broken pipe cases appear twice, once with an errno and no text and once with
    // errno 0 and curl's wording, so either source alone must be enough. A time-out and a failed
    // name lookup have no IoKind and give nullopt.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect", IoKind::ConnectionRefused},
        {CURLE_RECV_ERROR, ECONNRESET, "", IoKind::ConnectionReset},
        {CURLE_RECV_ERROR, 0, "Recv failure: Connection reset by peer", IoKind::ConnectionReset},
        {CURLE_SEND_ERROR, EPIPE, "", IoKind::BrokenPipe},
        {CURLE_SEND_ERROR, 0, "Send failure: Broken pipe", IoKind::BrokenPipe},
        {CURLE_COULDNT_CONNECT, ECONNABORTED, "", IoKind::ConnectionAborted},
        {CURLE_GOT_NOTHING, 0, "Empty reply from server", IoKind::UnexpectedEof},
        {CURLE_PARTIAL_FILE, 0, "transfer closed", IoKind::UnexpectedEof},
        {CURLE_SSL_CONNECT_ERROR, 0, "error:0A000126:SSL routines::unexpected eof while reading",
         IoKind::UnexpectedEof},
        {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", std::nullopt},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host", std::nullopt},
    };
    // The text is also the label of a failed row, so a row with an empty text is known only by the
    // values gtest prints.
    for (const auto& c : cases)
        EXPECT_EQ(classify_io(c.curl, c.os_errno, c.text), c.kind) << c.text;
}

TEST(PlainRequests, AnswerReachesTheParserWithTheRequestLogged) {
    auto host = start_host();
    ASSERT_TRUE(host);
    LogCapture log;
    const ClientInfo info = ClientInfo::make(std::string(kDefaultUniqueId));
    auto answer =
        send_http<ServerInfoResponse>(plain_http_client_new(), info, plain_address(*host),
                                      "/serverinfo", build_serverinfo_request, kServerInfo);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->https_port, host->https_port());
    EXPECT_FALSE(answer->paired);
    const auto requests = host->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query is checked by position: uniqueid must come first and uuid second, with the same
    // uuid that `info` holds.
    EXPECT_EQ(requests[0].query.at(0),
              (std::pair<std::string, std::string>{"uniqueid", "0123456789ABCDEF"}));
    EXPECT_EQ(requests[0].query.at(1).first, "uuid");
    EXPECT_EQ(requests[0].query.at(1).second, uuid_to_string(info.uuid));

    const std::string lines = log.all_lines();
    EXPECT_NE(lines.find("send_http{client_info=ClientInfo { unique_id: \"0123456789ABCDEF\", "
                         "uuid: <redacted> } "
                         "hostport=" +
                         plain_address(*host) + " path=/serverinfo}"),
              std::string::npos)
        << lines;
    // The newline straight after the path is part of the search, so it matches only if the logged
    // URL ends there and carries no query.
    EXPECT_NE(lines.find("sending request url=http://" + plain_address(*host) + "/serverinfo\n"),
              std::string::npos)
        << lines;
    EXPECT_TRUE(log.has_message("received response"));
    EXPECT_TRUE(log.has_message("parsed response"));
    EXPECT_EQ(lines.find(uuid_to_string(info.uuid)), std::string::npos)
        << "the uuid must not be logged";
    EXPECT_EQ(lines.find("uniqueid="), std::string::npos) << "the query must not be logged";
}

TEST(PlainRequests, RefusedStatusesAndBodiesAreTransportFailures) {
    auto host = start_host();
    ASSERT_TRUE(host);
    // The body is one the parser would have nothing against, so the HTTP status is the only ground
    // for refusing these answers.
    const std::string well_formed = "<root status_code=\"200\"><x>1</x></root>";
    for (const int status : {404, 503, 400, 599}) {
        host->set_fault("/serverinfo", Fault{status, well_formed, 0, {}});
        // A new capture for each status, so an error event found below cannot be left over from
        // the round before.
        LogCapture log;
        auto r = get_raw(plain_http_client_new(), false, plain_address(*host));
        ASSERT_FALSE(r) << status;
        ASSERT_EQ(r.error().kind(), HttpClientError::Kind::Transport) << status;
        EXPECT_EQ(r.error().transport_error()->http_status, status);
        EXPECT_EQ(r.error().message(),
                  "curl: the host answered with HTTP status " + std::to_string(status));
        // The status is judged before this message would be logged, so a refused answer must not
        // show up as received.
        EXPECT_FALSE(log.has_message("received response"));
        bool error_in_span = false;
        for (const auto& e : log.events()) {
            // Exactly one span and one field are required, so the failure is logged once inside
            // send_http itself and not from a nested span.
            if (e.level == pelsar::log::Level::Error &&
                e.spans == std::vector<std::string>{"send_http"} && e.fields.size() == 1 &&
                e.fields[0].name == "error") {
                error_in_span = true;
            }
        }
        EXPECT_TRUE(error_in_span) << log.all_lines();
    }
    // A 200 answer whose XML refuses is judged by the parser.
    host->set_fault("/serverinfo",
                    Fault{200, "<root status_code=\"503\" status_message=\"busy\"/>", 0, {}});
    const ClientInfo info = ClientInfo::make("id");
    auto judged =
        send_http<ServerInfoResponse>(plain_http_client_new(), info, plain_address(*host),
                                      "/serverinfo", build_serverinfo_request, kServerInfo);
    ASSERT_FALSE(judged);
    ASSERT_EQ(judged.error().kind(), HttpClientError::Kind::Parse);
    EXPECT_EQ(judged.error().response_error()->kind(), ResponseError::Kind::InvalidXmlStatusCode);
    EXPECT_EQ(judged.error().message(), "parse: the returned xml doc has a non 200 status code");

    // The bytes FF and FE occur in no valid UTF-8. The raw parser accepts anything, so this
    // refusal must happen before the parser and counts as a transport failure.
    host->set_fault("/serverinfo", Fault{200, "<root status_code=\"200\">\xff\xfe</root>", 0, {}});
    auto not_utf8 = get_raw(plain_http_client_new(), false, plain_address(*host));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind(), HttpClientError::Kind::Transport);
}

TEST(PlainRequests, BodyOverTenMebibytesIsRefused) {
    auto host = start_host();
    ASSERT_TRUE(host);
    // The third value sets the size of the body: 10 * 1024 * 1024 = 10,485,760 bytes are allowed,
    // and this asks for one more.
    host->set_fault("/serverinfo", Fault{200, "", kMaxBodyBytes + 1, {}});
    auto big = get_raw(plain_http_client_new(), false, plain_address(*host));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), HttpClientError::Kind::Transport);
    EXPECT_NE(big.error().message().find("longer than 10485760 bytes"), std::string::npos)
        << big.error().message();
    // Just under the limit still arrives whole.
    host->set_fault("/serverinfo", Fault{200, "", kMaxBodyBytes - 64, {}});
    auto fits = get_raw(plain_http_client_new(), false, plain_address(*host));
    ASSERT_TRUE(fits) << fits.error().debug();
    // The body is longer than the size asked for, because the host adds some bytes of its own. The
    // margin of 64 has to cover them, or the answer would pass the limit.
    EXPECT_GT(fits->text.size(), kMaxBodyBytes - 64);
}

TEST(PlainRequests, RefusedConnectionNamesItsKind) {
    // A port that was just free: bound, then closed.
    int port = 0;
    {
        // The host lives only in this inner block. Its end closes the listening socket, and just
        // the number is kept for the request below.
        auto host = start_host();
        ASSERT_TRUE(host);
        port = host->http_port();
    }
    auto r = get_raw(plain_http_client_new(), false, "127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), HttpClientError::Kind::Transport);
    EXPECT_EQ(r.error().transport_error()->io, IoKind::ConnectionRefused);
    const auto backend = HostClientError::backend(r.error());
    EXPECT_EQ(backend.kind(), HostClientError::Kind::Backend);
    // The prefix compared is 19 characters long, up to and including the bracket. The kind of I/O
    // error must survive the wrapping, so it is looked for in both messages.
    EXPECT_EQ(backend.message().substr(0, 19), "request: Transport(");
    EXPECT_NE(backend.message().find("ConnectionRefused"), std::string::npos) << backend.message();
    EXPECT_NE(r.error().message().find("ConnectionRefused"), std::string::npos)
        << r.error().message();
}

TEST(PinnedTls, RightPinSucceedsAndTheServerSeesTheClientCertificate) {
    TempFolder dir;
    const ServerCert cert = make_server_cert(dir, "host", false);
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        // Declared inside the loop, so each version gets a process of its own that is stopped
        // before the next one starts.
        SServer server(dir, cert, {version});
        ASSERT_GT(server.port(), 0) << server.output();
        LogCapture log;
        auto r = get_raw(pinned_to(cert.certificate), true, server.hostport());
        ASSERT_TRUE(r) << version << ": " << r.error().debug() << "\n" << server.output();
        // Index 6 is the last character of "-tls1_3" or "-tls1_2" and picks the protocol name
        // expected on the page.
        EXPECT_NE(r->text.find(std::string("New, ") + (version[6] == '3' ? "TLSv1.3" : "TLSv1.2")),
                  std::string::npos)
            << r->text;
        // s_server's page and its verify trace show the certificate we presented.
        EXPECT_NE(r->text.find("Client certificate"), std::string::npos) << r->text;
        EXPECT_NE(r->text.find(
                      "Subject: C=US, ST=CA, L=San Francisco, O=Pelsar Desktop, CN=pelsar-desktop"),
                  std::string::npos)
            << r->text;
        // The trace writes spaces around the equals sign and the page does not, so the two
        // searches need different texts.
        EXPECT_NE(server.output().find("CN = pelsar-desktop"), std::string::npos)
            << server.output();
        EXPECT_NE(log.all_lines().find("send_https{"), std::string::npos);
    }
}

TEST(PinnedTls, OneByteDifferentOrLongerPinFails) {
    TempFolder dir;
    const ServerCert cert = make_server_cert(dir, "host", false);
    SServer server(dir, cert);
    ASSERT_GT(server.port(), 0) << server.output();
    PemBlock changed = cert.certificate;
    // The DER form ends with the 256-byte signature, so the fifth byte from the end lies inside
    // it. Length, name, dates and key all stay equal, and only a comparison of the full bytes can
    // tell the two apart.
    changed.contents[changed.contents.size() - 5] ^= 0x01;
    // The served certificate is a prefix of the longer pin, and the shorter pin is a prefix of the
    // served certificate. A comparison that stopped at the shorter length would accept both.
    PemBlock longer = cert.certificate;
    longer.contents.push_back(0);
    PemBlock shorter = cert.certificate;
    shorter.contents.pop_back();
    for (const PemBlock* pin : {&changed, &longer, &shorter}) {
        auto r = get_raw(pinned_to(*pin), true, server.hostport());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HttpClientError::Kind::Transport);
        EXPECT_NE(r.error().message().find("TLS handshake failed"), std::string::npos)
            << r.error().message();
    }
    // Another identity's certificate is no better.
    const ServerCert other = make_server_cert(dir, "other", false);
    auto r = get_raw(pinned_to(other.certificate), true, server.hostport());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpClientError::Kind::Transport);
}

TEST(PinnedTls, ExpiredCertificateWithTheRightPinPasses) {
    TempFolder dir;
    const ServerCert cert = make_server_cert(dir, "expired", true);
    SServer server(dir, cert);
    ASSERT_GT(server.port(), 0) << server.output();
    auto r = get_raw(pinned_to(cert.certificate), true, server.hostport());
    // The dates ended a day ago, so success means that the validity period does not count once the
    // pinned bytes match.
    ASSERT_TRUE(r) << r.error().debug();
}

TEST(PinnedTls, KeyBlockWithoutAKeyIsRefused) {
    const auto& id = test_identity();
    LogCapture log;
    // The first block must hold the private key. Here it holds a certificate, and below it has the
    // right label around three bytes that are no key; both must fail when the client is made and
    // not at the first request.
    auto client = with_certificates(id.certificate, id.certificate, id.certificate);
    ASSERT_FALSE(client);
    PemBlock garbage{"PRIVATE KEY", {}, {1, 2, 3}};
    EXPECT_FALSE(with_certificates(garbage, id.certificate, id.certificate));
    bool logged = false;
    for (const auto& e : log.events()) {
        if (e.level == pelsar::log::Level::Error &&
            e.spans == std::vector<std::string>{"with_certificates"})
            logged = true;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(log.all_lines().find(hex_lower(id.private_key.contents).substr(0, 12)),
              std::string::npos);
}

TEST(PinnedTls, HttpUrlThroughAPinnedRecordGoesOutPlain) {
    auto host = start_host();
    ASSERT_TRUE(host);
    PemBlock pin{"CERTIFICATE", {}, host->certificate_der()};
    // The client carries a pin and an identity, but the false passed here selects http. The host
    // must then see a plain request, so the scheme follows the caller's choice and not the
    // certificates in the record.
    auto r = get_raw(pinned_to(pin), false, plain_address(*host));
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_EQ(host->requests().size(), 1u);
    EXPECT_FALSE(host->requests()[0].https);
}

TEST(PlainRequests, WholeRequestTimeOutIsATransportFailure) {
    auto host = start_host();
    ASSERT_TRUE(host);
    // The host waits 1500 ms and the client 200 ms, so the client gives up long before an answer
    // could arrive.
    host->set_fault("/serverinfo", Fault{200, "", 0, std::chrono::milliseconds(1500)});
    HostHttpClient impatient = plain_http_client_new();
    EXPECT_EQ(impatient.timeout, std::chrono::seconds(10));
    EXPECT_EQ(pairing_http_client_new().timeout, std::chrono::seconds(90));
    // The timeout is a field of this one local record, so shortening it leaves the defaults
    // checked above as they are for other clients.
    impatient.timeout = std::chrono::milliseconds(200);
    auto r = get_raw(impatient, false, plain_address(*host));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), HttpClientError::Kind::Transport);
    EXPECT_TRUE(r.error().transport_error()->timed_out) << r.error().debug();
}
