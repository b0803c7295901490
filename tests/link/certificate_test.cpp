// Pinned TLS 1.3 against the openssl tool over TCP, in both roles.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "link/certificate.h"

namespace pelsar::link {
namespace {

// Runs the command through the shell and returns what it wrote to standard output. The result is
// empty when the pipe cannot be opened, and the exit status is not passed on, so callers judge by
// the text alone.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Reads the bytes unchanged, which the DER file needs. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lets the kernel pick a loopback port and gives back its number. The socket is closed before the
// return, since the openssl server has to bind that port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves `sin_port` at 0, which asks `bind` for a port of the kernel's choice;
    // `getsockname` then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The openssl tool listens once it has started, which may take long on a busy machine.
int connect_to(std::uint16_t port) {
    // Tries again every 50 ms for up to a minute. The caller owns the returned descriptor and has
    // to handle -1 when the time runs out.
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < give_up;) {
        // A new socket for each attempt, because the state of a socket is unspecified after a
        // failed `connect`.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Writes the certificate to `path` and its key to `path`.key, the pair of files the openssl
// commands take.
void write_pem(const std::string& path, const LinkCertificate& c) {
    // gnutls_datum_t has no const form; the encoder only reads through this pointer.
    gnutls_datum_t der{const_cast<unsigned char*>(c.certificate.data()),
                       static_cast<unsigned>(c.certificate.size())};
    gnutls_datum_t pem{};
    // GnuTLS allocates the output, so `pem.data` is freed after each of the two encodings before
    // the variable is used again.
    gnutls_pem_base64_encode2("CERTIFICATE", &der, &pem);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before any openssl process opens it.
    std::ofstream(path) << std::string(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    gnutls_datum_t key{const_cast<unsigned char*>(c.private_key.data()),
                       static_cast<unsigned>(c.private_key.size())};
    // This label means an unencrypted PKCS#8 key, so `private_key` has to hold DER of that form.
    gnutls_pem_base64_encode2("PRIVATE KEY", &key, &pem);
    std::ofstream(path + ".key") << std::string(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
}

// A handshake of one of our configurations over a connected TCP socket.
tl::expected<void, std::string> handshake(const LinkTlsConfig& config, int fd) {
    gnutls_session_t session;
    gnutls_init(&session,
                config.role() == LinkTlsConfig::Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER);
    // A configuration that cannot be applied ends the attempt before any byte is sent, and its own
    // error text is passed on.
    if (auto r = config.apply(session); !r) {
        gnutls_deinit(session);
        return r;
    }
    // The session borrows the descriptor: `gnutls_deinit` does not close it, so the callers do.
    gnutls_transport_set_int(session, fd);
    // In milliseconds: a peer that falls silent becomes an error after five seconds instead of a
    // hang.
    gnutls_handshake_set_timeout(session, 5000);
    int rc;
    // Warnings and interrupted calls return negative codes that are not fatal, and the handshake
    // has to be called again to go on. Success or a fatal code ends the loop.
    do {
        rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc == 0) {
        static constexpr char kHello[] = "hello\n";
        // The terminating zero is left out. In the client role this line is what the test later
        // looks for in the openssl server's log.
        gnutls_record_send(session, kHello, sizeof kHello - 1);
        if (config.role() == LinkTlsConfig::Role::Client) {
            char buf[256];
            // Data left unread at close can make TCP send a reset, which could cost the peer the
            // hello just sent. The result is ignored because the handshake has already decided the
            // outcome.
            gnutls_record_recv(session, buf, sizeof buf);  // the server's session ticket
        }
        // Sends our closing alert without waiting for the peer's.
        gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(session);
    if (rc < 0) return tl::unexpected(std::string(gnutls_strerror(rc)));
    return {};
}

// A certificate whose validity ended a year ago, as PEM files at `path` and `path`.key.
std::string write_expired(const std::string& path) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    // GnuTLS takes a bit count here, and this macro packs the choice of curve into it.
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    const unsigned char serial[] = {1};
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Both ends of the validity are counted back from now, two years and one year, so the
    // certificate is expired whenever the test runs.
    gnutls_x509_crt_set_activation_time(crt, now - 2 * 365 * 24 * 3600);
    gnutls_x509_crt_set_expiration_time(crt, now - 365 * 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "old", 3);
    gnutls_x509_crt_set_key(crt, key);
    // Issuer and subject are the same object, which makes it self-signed. Signing comes last
    // because the signature covers the fields set above.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t out{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
    std::ofstream(path) << std::string(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    // Exported a second time as DER, because the fingerprint is taken over the DER bytes and not
    // over the PEM text.
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
    // Has to be computed before the buffer is freed, since the span only points into it. The
    // caller uses the result as the pin for this certificate.
    const std::string fp = certificate_fingerprint(std::span(out.data, out.size));
    gnutls_free(out.data);
    gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
    std::ofstream(path + ".key") << std::string(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return fp;
}

// Gives each test two identities: one from our generator, and one from openssl, known to our side
// by its fingerprint alone. The files lie in one directory per process, so a later test in the
// same process overwrites those of the one before.
class PinnedTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test runs that go on side by side out of each other's files.
        dir = ::testing::TempDir() + "pinned-" + std::to_string(::getpid()) + "/";
        ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
        auto o = generate_link_certificate();
        // A fatal failure in SetUp keeps the test body from running, so tests can use `own` and
        // `peer_fp` unchecked.
        ASSERT_TRUE(o) << o.error();
        own = *o;
        write_pem(dir + "own.pem", own);
        // The peer's certificate comes from openssl, with an intermediate for the chain case.
        const std::string gen =
            "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=peer -keyout peer.key -out peer.pem 2>/dev/null"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=extra -keyout extra.key -out extra.pem 2>/dev/null"
            " && openssl x509 -in peer.pem -outform DER -out peer.der";
        // The commands are joined with &&, so one failing step makes the whole status nonzero.
        ASSERT_EQ(std::system(gen.c_str()), 0);
        const std::string der = read_file(dir + "peer.der");
        // Taken from the DER that openssl wrote, so the pin does not depend on our certificate
        // writer.
        peer_fp = certificate_fingerprint(
            std::span(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
    }
    std::string dir;
    LinkCertificate own;
    std::string peer_fp;
};

TEST_F(PinnedTls, FingerprintIsTheSha256OfTheDerAndTheNameIsPelsarLink) {
    write_pem(dir + "fp.pem", own);
    const std::string sum =
        run("openssl x509 -in " + dir + "fp.pem -outform DER | sha256sum | cut -d' ' -f1");
    // openssl and sha256sum work the digest out independently of our code; the added newline is
    // the one that `cut` prints.
    EXPECT_EQ(sum, own.fingerprint + "\n");
    EXPECT_EQ(own.fingerprint.size(), 64u);
    EXPECT_NE(run("openssl x509 -in " + dir + "fp.pem -noout -text").find("DNS:pelsar-link"),
              std::string::npos);
    // A second certificate must differ from the first, so identities are not shared between calls.
    EXPECT_NE(generate_link_certificate()->fingerprint, own.fingerprint);
    EXPECT_FALSE(verify_pinned(peer_fp, own.certificate));
    EXPECT_EQ(verify_pinned(peer_fp, own.certificate).error(), kPinMismatch);
    // The pin is compared as text, case included, so the same digest in capitals is refused.
    std::string upper = own.fingerprint;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(verify_pinned(upper, own.certificate));
    EXPECT_TRUE(verify_pinned(own.fingerprint, own.certificate));
}

TEST_F(PinnedTls, ClientRoleAgainstOpensslServer) {
    struct Case {
        const char* name;
        std::string server_flags;
        // When false, the client pins our own fingerprint instead: well formed, but not the one
        // the server presents.
        bool right_pin;
        bool ok;
    };
    const Case cases[] = {
        {"right pin", "-tls1_3 -alpn pelsar-link/0", true, true},
        {"wrong pin", "-tls1_3 -alpn pelsar-link/0", false, false},
        {"no ALPN", "-tls1_3", true, false},
        {"TLS 1.2 only", "-tls1_2 -alpn pelsar-link/0", true, false},
        {"extra intermediate", "-tls1_3 -alpn pelsar-link/0 -cert_chain " + dir + "extra.pem", true,
         true},
    };
    for (const auto& c : cases) {
        // A fresh port for each case, so one server never has to wait for the address of the last.
        const auto port = free_port();
        const std::string log = dir + "server.log";
        // `-naccept 1` ends the server after one connection, `timeout` bounds it if none comes,
        // and `-Verify 1` makes it demand our certificate. What it prints goes to the log that is
        // read below.
        const std::string server =
            "timeout 60 openssl s_server -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
            " -cert " + dir + "peer.pem -key " + dir + "peer.key -Verify 1 " + c.server_flags +
            " >" + log + " 2>&1";
        // s_server ends its connection when its input ends, so the input stays open until
        // s_server is gone: it leaves by itself once its one connection is over.
        int input[2];
        // With close-on-exec the child does not keep the write end of its own input, which would
        // stop that input from ever ending. `dup2` clears the flag on descriptor 0, so the read
        // end survives the exec.
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], 0);
            ::execl("/bin/sh", "sh", "-c", server.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        // This is the one connection the server will accept, so it must be the one used for the
        // handshake and not a trial.
        const int fd = connect_to(port);
        auto config = link_client_tls_config(own, c.right_pin ? peer_fp : own.fingerprint);
        // Stays in place when there was no connection or no configuration, so `r` holds an error
        // and not a success.
        tl::expected<void, std::string> r = tl::unexpected(std::string("no connection"));
        if (fd >= 0 && config) r = handshake(**config, fd);
        // Closed before the wait for the child: the server leaves once its connection has ended,
        // and waiting first would last until its timeout.
        if (fd >= 0) ::close(fd);
        ::waitpid(pid, nullptr, 0);
        ::close(input[1]);
        // The checks come after the clean-up, so a failed one leaves no child process or open
        // descriptor behind.
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(config);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
        // Tells a refusal because of the pin from a handshake that failed for some other reason.
        if (!c.right_pin) EXPECT_TRUE((*config)->pin_failed()) << c.name;
        if (c.ok) {
            // The server has exited by now, so its log is complete.
            const std::string out = read_file(log);
            EXPECT_NE(out.find("pelsar-link"), std::string::npos) << c.name << out;  // our cert
            EXPECT_NE(out.find("hello"), std::string::npos) << c.name << out;
        }
    }
}

TEST_F(PinnedTls, ServerRoleAgainstOpensslClient) {
    struct Case {
        const char* name;
        std::string client_flags;
        bool ok;
    };
    const Case cases[] = {
        {"right pin", "-cert " + dir + "peer.pem -key " + dir + "peer.key -alpn pelsar-link/0",
         true},
        {"no client certificate", "-alpn pelsar-link/0", false},
        {"another certificate",
         "-cert " + dir + "extra.pem -key " + dir + "extra.key -alpn pelsar-link/0", false},
        {"no ALPN", "-cert " + dir + "peer.pem -key " + dir + "peer.key", false},
        {"TLS 1.2 only",
         "-tls1_2 -cert " + dir + "peer.pem -key " + dir + "peer.key -alpn pelsar-link/0", false},
        {"expired certificate with the right pin",
         "-cert " + dir + "old.pem -key " + dir + "old.pem.key -alpn pelsar-link/0", true},
    };
    // Validity dates do not count once the pin matches; this certificate is accepted though it
    // ended a year ago.
    const std::string expired_fp = write_expired(dir + "old.pem");
    for (const auto& c : cases) {
        // Listening before the client starts means the client needs no retries, unlike the openssl
        // server in the test above.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // `echo` supplies one line and then the end of input, on which s_client closes the
        // connection by itself.
        const std::string client = "echo | timeout 60 openssl s_client -connect 127.0.0.1:" +
                                   std::to_string(ntohs(a.sin_port)) + " " + c.client_flags +
                                   " >/dev/null 2>&1";
        // The client needs its own thread because this one has to accept and answer the handshake
        // at the same time. It reads `client` by reference, so it is joined before the loop body
        // ends.
        std::thread client_thread([&] { (void)std::system(client.c_str()); });
        const int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // The pin is chosen by the case's name, so renaming that case would make it pin the wrong
        // certificate.
        const bool expired = std::string_view(c.name).starts_with("expired");
        auto config = link_server_tls_config(own, expired ? expired_fp : peer_fp);
        ASSERT_TRUE(config);
        auto r = handshake(**config, fd);
        ::close(fd);
        client_thread.join();
        // Judged on the server's side: in TLS 1.3 a client can finish its handshake before the
        // server has refused its certificate.
        EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
    }
}

}  // namespace
}  // namespace pelsar::link
