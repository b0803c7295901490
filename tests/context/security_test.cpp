/*
 * Checks what the page may load and which commands it may call. make_security_config() takes the
 * service's authority and yields two policies, one for release and one for development; the tests
 * compare their header text and ask the same policies which addresses a frame may load. Command
 * authority is tested apart from that, by command name, window and caller origin. Header texts are
 * compared whole in places, so the order of directives and sources matters.
 */
#include "context/security.h"

#include <gtest/gtest.h>

#include "context/command_authority.h"

using namespace pelsar::context;

TEST(ContentSecurityPolicy, ProductionHeaderWithTheBundleHash) {
    const auto config = make_security_config("api.pelsar.app");
    const std::string hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
    // The page's hash lands after 'self' in script-src, and the service appears in connect-src
    // twice, once as https and once as wss.
    EXPECT_EQ(page_policy(config.csp, {hash}),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' "
                  "data:; connect-src 'self' ipc: ipc://localhost https: https://api.pelsar.app "
                  "wss://api.pelsar.app; object-src 'none'; frame-src https: data: blob:; "
                  "base-uri 'self'; form-action 'none'");
    // The stored policy itself is unchanged by building a page's header.
    EXPECT_EQ(config.csp.find("script-src")->sources, std::vector<std::string>{"'self'"});
}

// A development build talks to its service on plain HTTP: the service's origin, and only that,
// joins connections and frames (the payment page is the service's), so its payment frame loads.
TEST(ContentSecurityPolicy, ADevelopmentServiceOnPlainHttpMayStandInAFrame) {
    // The second argument marks the service as plain HTTP, so its origin is written with http and
    // ws.
    const auto config = make_security_config("127.0.0.1:3001", true);
    EXPECT_EQ(config.csp.find("frame-src")->sources,
              (std::vector<std::string>{"https:", "data:", "blob:", "http://127.0.0.1:3001"}));
    EXPECT_NE(config.csp.header_text().find("connect-src 'self' ipc: ipc://localhost https: "
                                            "http://127.0.0.1:3001 ws://127.0.0.1:3001;"),
              std::string::npos);
    // Scheme, host and port must all agree with the added source: port 3002 fails, and so does
    // localhost, because names are compared as text and not resolved. The https row passes through
    // the general "https:" source.
    const struct {
        const char* address;
        bool may_load;
    } cases[] = {
        {"http://127.0.0.1:3001/__fake/pay?topUp=t-1", true},
        {"https://pay.example/", true},
        {"http://127.0.0.1:3002/__fake/pay", false},
        {"http://localhost:3001/", false},
        {"http://127.0.0.2:3001/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config.csp.frame_may_load(c.address), c.may_load) << c.address;
}

TEST(ContentSecurityPolicy, DevelopmentDiffersInFourPlaces) {
    const auto config = make_security_config("api.pelsar.app");
    // Against the release header, script-src gains 'unsafe-inline' and 'unsafe-eval', connect-src
    // lists whole schemes in place of the named service, frame-src gains localhost over HTTP on
    // any port, and form-action is left out.
    EXPECT_EQ(config.dev_csp.header_text(),
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src "
              "'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
              "connect-src 'self' ipc: ipc://localhost http: https: ws: wss:; object-src 'none'; "
              "frame-src https: data: blob: http://localhost:*; base-uri 'self'");
    EXPECT_FALSE(config.freeze_prototype);
    EXPECT_FALSE(config.asset_protocol);
}

TEST(ContentSecurityPolicy, FrameSourcesTellWhichAddressesAFrameMayLoad) {
    const auto config = make_security_config("api.pelsar.app");
    // Built by hand to reach source forms the configured policies lack in frame-src: 'self', a
    // wildcard host without a scheme, and a full origin with a port.
    Csp hosts;
    hosts.directives = {{"frame-src", {"'self'", "*.pay.example", "wss://live.example:8443"}}};
    const struct {
        const Csp& policy;
        const char* address;
        bool may_load;
    } cases[] = {
        {config.csp, "https://pay.example/checkout?x=1", true},
        {config.csp, "HTTPS://Pay.Example/", true},
        {config.csp, "data:text/html,<p>", true},
        {config.csp, "blob:pelsar://localhost/1", true},
        {config.csp, "http://127.0.0.1:9/x?secret=1", false},
        {config.csp, "http://localhost:5173/", false},
        {config.csp, "ftp://files.example/", false},
        {config.csp, "pelsar://localhost/index.html", false},
        {config.csp, "not an address", false},
        {config.dev_csp, "http://localhost:5173/", true},
        {config.dev_csp, "http://127.0.0.1:5173/", false},
        {hosts, "pelsar://localhost/x", true},
        {hosts, "https://a.pay.example/", true},
        {hosts, "http://a.pay.example/", true},
        {hosts, "https://pay.example/", false},
        {hosts, "wss://live.example:8443/", true},
        {hosts, "wss://live.example/", false},
        {hosts, "https://evilpay.example/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.policy.frame_may_load(c.address), c.may_load) << c.address;
}

TEST(ContentSecurityPolicy, HashSourceIsBase64OfSha256) {
    // The digests of the empty text and of "abc" are well-known values, so the expectation does
    // not depend on the code under test.
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(CommandAuthority, MainWindowGetsExactlyTheGrantedShellCommands) {
    const auto authority = CommandAuthority::resolved();
    // The context test pins the same number, so granting or withdrawing a command means changing
    // both.
    EXPECT_EQ(authority.allow_list().size(), 95u);
    EXPECT_EQ(authority.areas().size(), 11u);
    // Runs each listed grant back through admits(), so the list and the decision cannot drift
    // apart.
    for (const auto& entry : authority.allow_list()) {
        EXPECT_TRUE(entry.command.starts_with("plugin:")) << entry.command;
        EXPECT_EQ(entry.grant.window_pattern, "main");
        EXPECT_EQ(entry.grant.context, CallerOrigin::Local);
        EXPECT_TRUE(authority.admits(entry.command, "main", CallerOrigin::Local)) << entry.command;
    }
    struct Case {
        const char* command;
        const char* window;
        CallerOrigin origin;
        bool admitted;
    };
    // A plugin command needs a grant that fits its exact name, window and origin. A command
    // without the "plugin:" prefix goes by origin: stream_start passes from the login window
    // although no grant names it, and session_get fails from a remote page.
    const Case cases[] = {
        {"plugin:window|hide", "main", CallerOrigin::Local, true},
        {"plugin:window|set_fullscreen", "main", CallerOrigin::Local, true},
        {"plugin:app|version", "main", CallerOrigin::Local, true},
        {"plugin:window|set_title", "main", CallerOrigin::Local, false},  // not granted
        {"plugin:updater|check", "main", CallerOrigin::Local,
         false},  // updates go through our own commands
        {"plugin:window|hide", "login", CallerOrigin::Local, false},  // another window
        {"plugin:window|hide", "main", CallerOrigin::Remote, false},  // a framed page
        {"plugin:Window|hide", "main", CallerOrigin::Local, false},   // case matters
        {"session_get", "main", CallerOrigin::Local, true},           // own command, own page
        {"session_get", "main", CallerOrigin::Remote, false},
        {"stream_start", "login", CallerOrigin::Local, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authority.admits(c.command, c.window, c.origin), c.admitted)
            << c.command << " " << c.window;
    }
    // Goes with the rows above: the program's own commands are admitted without entries in the
    // allow list.
    EXPECT_FALSE(authority.app_defines_permissions());
}

TEST(CommandAuthority, RefusalAndUnknownTexts) {
    EXPECT_EQ(refused_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(not_found_text("plugin:menu|new"), "Command plugin:menu|new not found");
}

TEST(Security, DevelopmentServiceOnPlainHttpIsNamedWithItsSchemes) {
    const auto plain = make_security_config("127.0.0.1:3001", true);
    const std::string text = plain.csp.header_text();
    // Searching for both addresses with one space between them also pins their order; the next
    // check makes sure the TLS form was not added beside them.
    EXPECT_NE(text.find("http://127.0.0.1:3001 ws://127.0.0.1:3001"), std::string::npos) << text;
    EXPECT_EQ(text.find("wss://127.0.0.1:3001"), std::string::npos) << text;
}
