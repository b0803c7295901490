// The fake host's HTTP side as the host client sees it: the real transport and parsers against it.
#include <gtest/gtest.h>

#include "fake_http_host.h"
#include "launch.h"
#include "server_info_parse.h"
#include "tessaline/host/crypto.h"
#include "test_identity.h"
#include "transport.h"

using namespace tessaline::host;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::HostKind;

namespace {

// A running host with a client set up for it. The two address strings are host:port without a
// scheme; ask() picks the one that goes with the chosen transport.
struct Connected {
    std::unique_ptr<FakeHttpHost> host;
    ClientIdentity identity;
    HostHttpClient pinned;
    std::string http;
    std::string https;
};

// Starts a host and builds the pinned client from the certificate that this host presents, so the
// host has to be running first. Failure to start aborts, since the ASSERT macros cannot be used in
// a function that returns a value.
Connected connect(HostKind kind, bool paired) {
    pelsar::fakehost::HttpHostConfig config;
    config.kind = kind;
    auto host = FakeHttpHost::start(config);
    if (!host) std::abort();
    const ClientIdentity& identity = test_identity();
    Connected c{std::move(*host), identity, {}, {}, {}};
    c.pinned = *with_certificates(identity.private_key, identity.certificate,
                                  PemBlock{"CERTIFICATE", {}, c.host->certificate_der()});
    // Registers the certificate directly on the host, which skips the PIN exchange. With paired
    // false the client still presents the same certificate, but the host does not know it.
    if (paired) c.host->add_paired_certificate(identity.certificate.contents);
    c.http = "127.0.0.1:" + std::to_string(c.host->http_port());
    c.https = "127.0.0.1:" + std::to_string(c.host->https_port());
    return c;
}

// Sends one request and parses the answer. The https flag selects client, address and scheme
// together, because the pinned client belongs with the HTTPS port and the plain one with the HTTP
// port. T is the parser's result type.
template <typename T>
tl::expected<T, HttpClientError> ask(const Connected& c, bool https, std::string_view path,
                                     const RequestBuilder& builder,
                                     tl::expected<T, ResponseError> (*parse)(std::string_view)) {
    const ClientInfo info = ClientInfo::make(std::string(kDefaultUniqueId));
    return send_request<T>(https, https ? c.pinned : plain_http_client_new(), info,
                           https ? c.https : c.http, path, builder, ResponseParser<T>(parse));
}

LaunchRequest launch_of(std::uint32_t app) {
    LaunchRequest r;
    // The leading & lets the text be joined to the query pairs before it. LaunchRequest fields not
    // set here keep their defaults.
    r.extra_query = "&corever=1";
    r.app_id = app;
    r.width = 1920;
    r.height = 1080;
    r.fps = 60;
    return r;
}

}  // namespace

TEST(FakeHost, ServerInformationForEachHostKind) {
    const std::pair<HostKind, ServerType> kinds[] = {
        {HostKind::GameStream, ServerType::NvidiaGameStream},
        {HostKind::Sunshine, ServerType::Sunshine},
        {HostKind::Apollo, ServerType::Apollo},
        {HostKind::FoundationSunshine, ServerType::FoundationSunshine},
    };
    // A fresh host for each kind, so no state carries over from one row to the next.
    for (const auto& [kind, type] : kinds) {
        const Connected c = connect(kind, false);
        auto info = ask<ServerInfoResponse>(c, false, "/serverinfo", build_serverinfo_request,
                                            serverinfo_parse);
        ASSERT_TRUE(info) << info.error().debug();
        EXPECT_EQ(info->app_version.type, type);
        // The client has to learn the HTTPS port from this plain answer, so the port reported must
        // be the one the host listens on.
        EXPECT_EQ(info->https_port, c.host->https_port());
        EXPECT_FALSE(info->paired);
        EXPECT_EQ(info->state, ServerState::Free);
    }
}

TEST(FakeHost, PairedOnlyEndpointsNeedAPairedCertificate) {
    const Connected stranger = connect(HostKind::Sunshine, false);
    auto refused =
        ask<std::vector<App>>(stranger, true, "/applist", build_applist_request, parse_app_list);
    ASSERT_FALSE(refused);
    // The TLS connection succeeds even for an unknown certificate. The refusal is a status code
    // inside the XML answer, so it surfaces as a parse error and not as a connection error.
    ASSERT_EQ(refused.error().kind(), HttpClientError::Kind::Parse);
    EXPECT_EQ(refused.error().response_error()->kind(), ResponseError::Kind::InvalidXmlStatusCode);
    auto plain =
        ask<std::vector<App>>(stranger, false, "/applist", build_applist_request, parse_app_list);
    EXPECT_FALSE(plain);
    // The presented certificate was recorded all the same.
    const auto requests = stranger.host->requests();
    ASSERT_FALSE(requests.empty());
    // Entry 0 is the HTTPS request, which was sent before the plain one.
    EXPECT_EQ(requests[0].client_certificate, stranger.identity.certificate.contents);

    const Connected c = connect(HostKind::Sunshine, true);
    auto secure =
        ask<ServerInfoResponse>(c, true, "/serverinfo", build_serverinfo_request, serverinfo_parse);
    ASSERT_TRUE(secure) << secure.error().debug();
    // The same endpoint that reports an unpaired client over HTTP now reports a paired one,
    // because the host recognises the certificate from the handshake.
    EXPECT_TRUE(secure->paired);
    auto apps = ask<std::vector<App>>(c, true, "/applist", build_applist_request, parse_app_list);
    ASSERT_TRUE(apps) << apps.error().debug();
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0], (App{881448767, "Desktop", false}));
    EXPECT_TRUE((*apps)[1].is_hdr_supported);
}

TEST(FakeHost, LaunchResumeAndCancel) {
    const Connected c = connect(HostKind::Sunshine, true);
    // RequestBuilder passes three arguments, while the resume builder also needs the launch
    // settings, so the lambda supplies them.
    const auto resume_builder = [](bool https, const ClientInfo& info, std::string_view authority) {
        return build_resume_request(https, info, authority, launch_of(881448767));
    };
    // Nothing is running yet. The host answers with a well-formed response holding resume 0, so
    // the request itself succeeds and the caller has to look at the value.
    auto nothing = ask<ResumeResponse>(c, true, "/resume", resume_builder, parse_resume_response);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->resume, 0u);

    const auto launch_builder = [](bool https, const ClientInfo& info, std::string_view authority) {
        return build_launch_request(https, info, authority, launch_of(881448767));
    };
    auto launched = ask<LaunchResponse>(c, true, "/launch", launch_builder, parse_launch_response);
    ASSERT_TRUE(launched) << launched.error().debug();
    EXPECT_EQ(launched->rtsp_session_url, "rtsp://127.0.0.1:48010");
    EXPECT_EQ(c.host->current_game(), 881448767u);
    const auto requests = c.host->requests();
    // Refers into the local requests object, which therefore has to outlive it. /launch was the
    // latest request, hence back().
    const auto& launch = requests.back();
    EXPECT_EQ(launch.path, "/launch");
    ASSERT_GE(launch.query.size(), 4u);
    // Positions 0 and 1 hold uniqueid and uuid, so the extra query text comes directly after them.
    EXPECT_EQ(launch.query[2], (std::pair<std::string, std::string>{"corever", "1"}));
    ASSERT_NE(launch.value("mode"), nullptr);
    // Width, height and frame rate joined by x.
    EXPECT_EQ(*launch.value("mode"), "1920x1080x60");

    auto busy =
        ask<ServerInfoResponse>(c, true, "/serverinfo", build_serverinfo_request, serverinfo_parse);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->current_game, 881448767u);
    EXPECT_EQ(busy->state, ServerState::Busy);

    // The same request that returned 0 before the launch returns 1 now that a game is running.
    auto resumed = ask<ResumeResponse>(c, true, "/resume", resume_builder, parse_resume_response);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->resume, 1u);

    auto cancelled =
        ask<CancelResponse>(c, true, "/cancel", build_cancel_request, parse_cancel_response);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->cancelled);
    // Cancelling also clears the running game on the host, not just in the answer.
    EXPECT_EQ(c.host->current_game(), 0u);
}
