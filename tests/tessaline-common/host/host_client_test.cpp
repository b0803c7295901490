// The host client and its pairing driver against the fake host on loopback.
#include "tessaline/host/host_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "pairing_fixture.h"
#include "test_identity.h"

using namespace tessaline::host;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::Fault;
using pelsar::fakehost::PairFault;
using pelsar::fakehost::PairFaultKind;
using pelsar::fakehost::RecordedRequest;
using Kind = HostClientError::Kind;

namespace {

// Differs from the default 0123456789ABCDEF, so a client that ignored the id it was given would be
// noticed.
constexpr const char* kUniqueId = "9F86D081884C7D65";
// Must spell the same digits that pair() passes to pin_of. It is text because the leading zero
// matters, and one test also searches the log for it.
const std::string kPin = "0815";

// Creating the client sends nothing, so the recorded requests begin with the first operation.
// Passing std::nullopt as the id selects the default one.
std::shared_ptr<HostClient> client_for(const FakeHttpHost& host,
                                       std::optional<std::string> id = kUniqueId) {
    auto client = HostClient::create("127.0.0.1", host.http_port(), std::move(id));
    if (!client) std::abort();
    return *client;
}

// The hook stands in for the user typing the PIN at the host. It runs on the host's serving
// thread, so a hook must not wait for an answer from that same host.
std::unique_ptr<FakeHttpHost> host_with_pin(pelsar::fakehost::HttpHostConfig config = {}) {
    auto host = start_host(std::move(config));
    host->set_pin_hook([] { return std::optional<std::string>(kPin); });
    return host;
}

HostClient::Result<void> pair(HostClient& client) {
    return client.pair(test_identity().certificate, test_identity().private_key, "Pelsar Desktop",
                       pin_of({0, 8, 1, 5}));
}

// Reduces requests to "scheme path" so that a whole exchange can be compared as one list,
// including which port was used.
std::vector<std::string> paths(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back((r.https ? "https " : "http ") + r.path);
    return out;
}

// Parameter names in the order sent; the tests compare that order, not just presence.
std::vector<std::string> keys(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.query) out.push_back(k);
    return out;
}

StreamConfiguration stream_1080p() {
    StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    config.audio_channel_count = 2;
    // 0x3 has two bits set, matching the two channels.
    config.audio_channel_mask = 0x3;
    return config;
}

Fault refusing(int status) {
    Fault f;
    f.http_status = status;
    return f;
}

const std::array<std::uint8_t, 16> kInputKey = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16};

// A log layer that throws at one chosen event: an internal failure escaping an operation.
class ThrowingLayer : public pelsar::log::Layer {
  public:
    ThrowingLayer(std::string message, std::string path)
        : message_(std::move(message)), path_(std::move(path)) {}
    void on_event(const pelsar::log::Event& e) override {
        // Events with another message, or arriving after the shot was fired, pass through. The
        // request's path is not in the event itself but in a field of an enclosing span, hence the
        // search through the spans.
        if (!armed_ || e.message != message_) return;
        for (const auto* span : e.spans) {
            for (const auto& f : span->fields) {
                if (f.name == "path" && f.value == path_) {
                    // Disarmed before throwing, so one layer causes one failure and later requests
                    // to the same path go through.
                    armed_ = false;
                    throw std::runtime_error("injected failure");
                }
            }
        }
    }

  private:
    std::string message_;
    std::string path_;
    // Atomic because the client and the host's serving thread can both log while the layer is
    // installed.
    std::atomic<bool> armed_{true};
};

// Installs a ThrowingLayer for as long as the object lives. layer must be declared before scope:
// members are initialised in declaration order and scope is built from layer. Destruction runs the
// other way, so the dispatch is undone first.
struct Thrower {
    explicit Thrower(const std::string& path)
        : layer(std::make_shared<ThrowingLayer>("sending request", path)),
          scope(*pelsar::log::Filter::parse("debug"), {layer}) {}
    std::shared_ptr<ThrowingLayer> layer;
    pelsar::log::ScopedDispatchForTesting scope;
};

// Tells whether f let the injected std::runtime_error escape. Other exception types are not caught
// and fail the test.
bool throws(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

}  // namespace

TEST(HostClient, WholeSequenceAgainstTheFakeHost) {
    auto host = host_with_pin();
    auto client = client_for(*host);
    // Fills the cache, so the pairing below needs no /serverinfo of its own before its first
    // /pair.
    ASSERT_TRUE(client->refresh());
    // Refused without sending anything: the recorded list goes straight from the refresh to the
    // pairing.
    EXPECT_EQ(client->app_list().error().kind(), Kind::Unauthenticated);
    ASSERT_FALSE(client->pairing_info());

    auto paired = pair(*client);
    ASSERT_TRUE(paired) << paired.error().message();
    const auto info = client->pairing_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->client_certificate, test_identity().certificate);
    EXPECT_EQ(info->server_certificate.contents, host->certificate_der());
    EXPECT_TRUE(host->is_paired(test_identity().certificate.contents));

    // The stream manager's later streams: a new client from the stored pairing.
    auto second = client_for(*host);
    ASSERT_TRUE(second->use_pairing(info->client_certificate, info->client_private_key,
                                    info->server_certificate));
    // Served from the cache, because use_pairing has already done a full refresh.
    auto apps = second->app_list();
    ASSERT_TRUE(apps) << apps.error().message();
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0].title, "Desktop");

    // No game is running according to the cache, so this becomes /launch. The final argument false
    // leaves the choice between launch and resume to the client.
    auto launched =
        second->launch_or_resume((*apps)[0].id, stream_1080p(), kInputKey, 7, "&corever=1", false);
    ASSERT_TRUE(launched) << launched.error().message();
    EXPECT_EQ(launched->address, "127.0.0.1");
    EXPECT_EQ(launched->rtsp_session_url, "rtsp://127.0.0.1:48010");
    EXPECT_EQ(launched->server_version, (ServerVersion{7, 1, 431, -1, ServerType::Sunshine}));
    EXPECT_EQ(launched->gfe_version, "3.23.0.74");
    EXPECT_EQ(launched->server_codec_mode_support, 0x20301u);
    EXPECT_EQ(launched->remote_input_key, kInputKey);
    EXPECT_EQ(launched->remote_input_key_id, 7u);

    // Without this refresh the cached state would still be the one from before the launch.
    ASSERT_TRUE(second->refresh());  // the host now reports the running game
    EXPECT_EQ(*second->current_game(), (*apps)[0].id);
    ASSERT_TRUE(
        second->launch_or_resume((*apps)[0].id, stream_1080p(), kInputKey, 8, "&corever=1", false));
    // The final argument true asks for a resume outright.
    ASSERT_TRUE(
        second->launch_or_resume((*apps)[0].id, stream_1080p(), kInputKey, 9, "&corever=1", true));
    auto cancelled = second->cancel();
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_TRUE(*cancelled);

    const auto requests = host->requests();
    EXPECT_EQ(paths(requests),
              (std::vector<std::string>{
                  "http /serverinfo",  // refresh
                  "http /pair",       "http /pair",        "http /pair",
                  "http /pair",       "https /pair",                          // pair
                  "http /serverinfo", "https /serverinfo", "https /applist",  // its refresh
                  "http /serverinfo", "https /serverinfo", "https /applist",  // use_pairing
                  "https /launch",    "http /serverinfo",  "https /serverinfo",
                  "https /applist",  // refresh
                  "https /resume",    "https /resume",     "https /cancel",
                  "http /serverinfo", "https /serverinfo", "https /applist",
              }));
    // One uuid per operation, and every query begins with the client identification.
    const std::vector<std::size_t> operation_sizes = {1, 5, 3, 3, 1, 3, 1, 1, 1, 3};
    std::set<std::string> seen;
    std::size_t at = 0;
    for (const std::size_t size : operation_sizes) {
        const std::string uuid = *requests[at].value("uuid");
        // insert reports false for a value already present, which catches a uuid shared by two
        // operations.
        EXPECT_TRUE(seen.insert(uuid).second) << "uuid reused by request " << at;
        for (std::size_t i = at; i < at + size; ++i) {
            ASSERT_GE(requests[i].query.size(), 2u);
            EXPECT_EQ(requests[i].query[0],
                      (std::pair<std::string, std::string>{"uniqueid", kUniqueId}));
            EXPECT_EQ(requests[i].query[1].first, "uuid");
            EXPECT_EQ(requests[i].query[1].second, uuid) << "request " << i;
        }
        // Moves to the first request of the next operation: 0, 1, 6, 9, 12 and so on.
        at += size;
    }
    // The pairing phases' own pairs, in order.
    using Keys = std::vector<std::string>;
    // Request 0 is the refresh, so phases 1 to 5 are requests 1 to 5.
    EXPECT_EQ(keys(requests[1]), (Keys{"uniqueid", "uuid", "devicename", "updateState", "phrase",
                                       "salt", "clientcert"}));
    EXPECT_EQ(keys(requests[2]),
              (Keys{"uniqueid", "uuid", "devicename", "updateState", "clientchallenge"}));
    EXPECT_EQ(keys(requests[3]),
              (Keys{"uniqueid", "uuid", "devicename", "updateState", "serverchallengeresp"}));
    EXPECT_EQ(keys(requests[4]),
              (Keys{"uniqueid", "uuid", "devicename", "updateState", "clientpairingsecret"}));
    // The last phase goes over HTTPS and puts phrase before devicename, unlike phase 1.
    EXPECT_EQ(keys(requests[5]), (Keys{"uniqueid", "uuid", "phrase", "devicename", "updateState"}));
    EXPECT_EQ(*requests[1].value("devicename"), "Pelsar Desktop");
    EXPECT_EQ(requests[5].client_certificate, test_identity().certificate.contents);
    // Index 12 follows from the sizes above: 1 + 5 + 3 + 3.
    const auto& launch = requests[12];
    EXPECT_EQ(launch.query[2], (std::pair<std::string, std::string>{"corever", "1"}));
    EXPECT_EQ(*launch.value("mode"), "1920x1080x60");
    EXPECT_EQ(*launch.value("rikeyid"), "7");
}

TEST(HostClient, DefaultUniqueIdAndLazyCache) {
    auto host = start_host();
    auto client = client_for(*host, std::nullopt);
    // The first read on an empty cache fetches /serverinfo. The reads after it must not cause
    // another request.
    auto game = client->current_game();
    ASSERT_TRUE(game);
    EXPECT_EQ(*game, 0u);
    ASSERT_TRUE(client->app_version());
    // The address is the client's host name with the HTTPS port taken from the fetched server
    // information.
    EXPECT_EQ(*client->https_address(), "127.0.0.1:" + std::to_string(host->https_port()));
    const auto requests = host->requests();
    ASSERT_EQ(paths(requests), (std::vector<std::string>{"http /serverinfo"}))
        << "later reads come from the cache";
    EXPECT_EQ(*requests[0].value("uniqueid"), "0123456789ABCDEF");
    EXPECT_EQ(client->cancel().error().kind(), Kind::Unauthenticated);
    EXPECT_EQ(host->requests().size(), 1u) << "cancel without a pairing sends nothing";
}

TEST(HostClient, RefreshKeepsWhatEarlierStepsStored) {
    auto host = start_host();
    // Makes the host accept the identity without a pairing run, so that use_pairing can succeed.
    host->add_paired_certificate(test_identity().certificate.contents);
    auto client = client_for(*host);
    const PemBlock server{"CERTIFICATE", {}, host->certificate_der()};
    ASSERT_TRUE(
        client->use_pairing(test_identity().certificate, test_identity().private_key, server));
    ASSERT_EQ(client->app_list()->size(), 2u);

    // A failed /applist: the secure server information of the same refresh stays, and so does
    // the previous application list.
    host->set_current_game(881448767);
    host->set_fault("/applist", refusing(503));
    // A refresh stores each step as it succeeds: plain information, secure information, then the
    // application list. With /applist answering 503 the first two steps are already stored when
    // the error is returned.
    auto refreshed = client->refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), Kind::Backend);
    // rfind with position 0 matches at the start only, so this is a prefix check.
    EXPECT_EQ(refreshed.error().message().rfind("request: ", 0), 0u) << refreshed.error().message();
    EXPECT_EQ(*client->current_game(), 881448767u);
    EXPECT_EQ(client->app_list()->size(), 2u);

    // A resume the host refuses changes nothing in the cache.
    host->clear_faults();
    // The host has no game now, while the cache still holds 881448767. That difference makes the
    // resume fail and shows below whether the cache was touched.
    host->set_current_game(0);
    // Application 1 is not the cached game, yet a resume is sent, because true overrides the
    // comparison.
    auto refused = client->launch_or_resume(1, stream_1080p(), kInputKey, 1, "", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::ResumeRefused);
    EXPECT_EQ(refused.error().message(), "the host refused to resume the session");
    EXPECT_EQ(*client->current_game(), 881448767u);

    // cancel: the host still reports a game after cancelling.
    host->set_fault("/cancel", Fault{200, "<root status_code=\"200\"><cancel>1</cancel></root>"});
    // The injected body replaces the host's own handling, so the game stays at 5. The client sees
    // cancel 1, refreshes, finds a game still running and therefore returns false.
    host->set_current_game(5);
    EXPECT_FALSE(*client->cancel());
    // With cancel 0 the client returns false straight away, so the request count grows by one and
    // not by the further three of a refresh.
    host->set_fault("/cancel", Fault{200, "<root status_code=\"200\"><cancel>0</cancel></root>"});
    const std::size_t before = host->requests().size();
    EXPECT_FALSE(*client->cancel());
    EXPECT_EQ(host->requests().size(), before + 1) << "nothing cancelled: no refresh";
}

TEST(HostClient, ChangedHostCertificateFailsThePinnedRequest) {
    auto host = start_host();
    auto client = client_for(*host);
    // Holds the certificate as it is now; after replace_certificate it no longer matches what the
    // host presents.
    const PemBlock server{"CERTIFICATE", {}, host->certificate_der()};
    host->add_paired_certificate(test_identity().certificate.contents);
    ASSERT_TRUE(
        client->use_pairing(test_identity().certificate, test_identity().private_key, server));
    ASSERT_TRUE(client->app_list());
    // The host's certificate changes: the pinned request fails, the plain answer is still cached,
    // and a new client from the stored pairing is refused too.
    host->replace_certificate();
    // A new value that can reach the client solely through the plain request, which needs no
    // certificate.
    host->set_current_game(42);
    auto refreshed = client->refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), Kind::Backend);
    EXPECT_NE(refreshed.error().message().find("not the pinned one"), std::string::npos)
        << refreshed.error().message();
    // The plain step ran and was stored before the pinned step failed, so 42 is visible despite
    // the error.
    EXPECT_EQ(*client->current_game(), 42u);
    EXPECT_EQ(client->launch_or_resume(1, stream_1080p(), kInputKey, 1, "", true).error().kind(),
              Kind::Backend);
    auto again = client_for(*host);
    // use_pairing refreshes over the pinned connection, so it fails here as well and does not
    // quietly accept the stored pairing.
    EXPECT_EQ(again->use_pairing(test_identity().certificate, test_identity().private_key, server)
                  .error()
                  .kind(),
              Kind::Backend);
}

// The client guards its transport and its cached data by separate locks. An exception that escapes
// while one is held marks that lock as poisoned for good, and later operations needing it return
// Poisoned. Reads of cached values need the second lock alone and keep working.
TEST(HostClient, PoisonedAgentLockRefusesRequestsButNotTheCache) {
    auto host = start_host();
    auto client = client_for(*host);
    // Fills the cache first, so that the reads after the poisoning have something to return.
    ASSERT_TRUE(client->refresh());
    {
        // Throws during the sending of /launch, while the agent lock is held. The inner block
        // removes the layer again, so the errors below come from the lock and not from a new
        // exception.
        Thrower thrower("/launch");
        EXPECT_TRUE(throws(
            [&] { (void)client->launch_or_resume(1, stream_1080p(), kInputKey, 1, "", false); }));
    }
    // Counted after the injected failure, which fires before the request leaves.
    const std::size_t before = host->requests().size();
    EXPECT_EQ(client->refresh().error().kind(), Kind::Poisoned);
    EXPECT_EQ(client->launch_or_resume(1, stream_1080p(), kInputKey, 1, "", true).error().kind(),
              Kind::Poisoned);
    EXPECT_EQ(client->refresh().error().message(),
              "failed to make a request because the client is poisoned");
    EXPECT_TRUE(client->app_version());
    EXPECT_EQ(*client->current_game(), 0u);
    EXPECT_EQ(host->requests().size(), before) << "a poisoned client sends nothing";

    // A poisoned cache lock: pairing_info answers nothing rather than an error.
    auto other = client_for(*host);
    {
        // A throw during a refresh hits the cache lock, in contrast to the /launch case above.
        Thrower thrower("/serverinfo");
        EXPECT_TRUE(throws([&] { (void)other->refresh(); }));
    }
    EXPECT_FALSE(other->pairing_info());
    EXPECT_EQ(other->app_version().error().kind(), Kind::Poisoned);
    // This client has no pairing either, but the lock is examined first, so the answer is Poisoned
    // and not Unauthenticated.
    EXPECT_EQ(other->cancel().error().kind(), Kind::Poisoned);
}

TEST(PairDriver, WrongPinEndsInPhaseThreeAndUnpairs) {
    auto host = host_with_pin();
    // The fault is set for phase 1, where the host takes in the PIN. The client can tell only from
    // the phase 3 answer, so three /pair requests go out before it gives up and sends /unpair.
    host->set_pair_fault(PairFault{1, PairFaultKind::WrongPin});
    auto client = client_for(*host);
    // Installed before the run so that the whole exchange is searched for the PIN afterwards.
    LogCapture log;
    auto result = pair(*client);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), Kind::Pairing);
    EXPECT_EQ(result.error().pairing_error()->kind(), PairingError::Kind::FailedWrongPin);
    EXPECT_EQ(result.error().message(), "pairing: failed to pair because the pin was incorrect");
    EXPECT_EQ(paths(host->requests()),
              (std::vector<std::string>{"http /serverinfo", "http /pair", "http /pair",
                                        "http /pair", "http /unpair"}));
    EXPECT_FALSE(client->pairing_info());
    EXPECT_FALSE(host->is_paired(test_identity().certificate.contents));
    EXPECT_EQ(log.all_lines().find(kPin), std::string::npos) << "the PIN reached the log";
}

// The failure table of the driver: each row's result and whether /unpair follows.
TEST(PairDriver, FailureTable) {
    const PemBlock& cert = test_identity().certificate;
    const PemBlock& key = test_identity().private_key;
    // Valid key bytes under a tag that is no private key: signing works, pinning refuses it.
    const PemBlock public_tagged{"PUBLIC KEY", {}, key.contents};
    // Read as DER, 0x30 opens a sequence and the next 0x30 announces 48 bytes, but just 38 follow.
    // The key cannot be parsed although its tag is right.
    const PemBlock broken_key{"PRIVATE KEY", {}, std::vector<std::uint8_t>(40, 0x30)};
    // One row of the table. fault is empty when the failure comes from the key instead of the
    // host. pairing is set for rows of kind Pairing. pair_requests counts the /pair requests that
    // the host recorded. io is the expected I/O error, and an empty value means that there must be
    // none.
    struct Case {
        const char* what;
        std::optional<PairFault> fault;
        const PemBlock* key;
        Kind kind;
        std::optional<PairingError::Kind> pairing;
        std::size_t pair_requests;
        bool unpair;
        std::string text;  // part of the display text
        std::optional<IoKind> io = {};
    };
    // pair_requests shows how far a run got. The unusable key stops it after 3, because a
    // signature is first needed for the phase 4 message. The wrongly tagged key gets through the 4
    // plain phases and fails when the HTTPS client for phase 5 is built.
    const Case cases[] = {
        {"phase 1 refused", PairFault{1, PairFaultKind::Refuse}, &key, Kind::Pairing,
         PairingError::Kind::Failed, 1, true, "pairing: failed"},
        {"poll_output fails (the key cannot sign)",
         {},
         &broken_key,
         Kind::Pairing,
         PairingError::Kind::Crypto,
         3,
         true,
         "pairing: crypto: "},
        {"pinned set-up cannot be made",
         {},
         &public_tagged,
         Kind::Backend,
         {},
         4,
         true,
         "no PEM-encoded private key"},
        {"reset at phase 2",
         PairFault{2, PairFaultKind::Reset},
         &key,
         Kind::Backend,
         {},
         2,
         true,
         "ConnectionReset",
         IoKind::ConnectionReset},
        {"closed without answer at phase 3",
         PairFault{3, PairFaultKind::CloseWithoutAnswer},
         &key,
         Kind::Backend,
         {},
         3,
         true,
         "UnexpectedEof",
         IoKind::UnexpectedEof},
        {"answer not parsed",
         PairFault{2, PairFaultKind::OddHex},
         &key,
         Kind::Backend,
         {},
         2,
         true,
         "Parse("},
        {"short phase-2 answer", PairFault{2, PairFaultKind::ShortAnswer}, &key, Kind::Pairing,
         PairingError::Kind::Failed, 2, true, "pairing: failed"},
        {"bad phase-3 signature", PairFault{3, PairFaultKind::BadSignature}, &key, Kind::Pairing,
         PairingError::Kind::Failed, 3, true, "pairing: failed"},
        {"phase-4 refusal", PairFault{4, PairFaultKind::Refuse}, &key, Kind::Pairing,
         PairingError::Kind::Failed, 4, true, "pairing: failed"},
        // The pinned handshake fails before the host reads the phase-5 request.
        {"HTTPS certificate differs from phase 1",
         PairFault{1, PairFaultKind::ForeignCertificate},
         &key,
         Kind::Backend,
         {},
         4,
         true,
         "not the pinned one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New host and client for each row, so neither a fault nor a half-finished pairing reaches
        // the next one.
        auto host = host_with_pin();
        host->set_pair_fault(c.fault);
        auto client = client_for(*host);
        // Calls the client directly because the pair() helper is tied to the valid key.
        auto result = client->pair(cert, *c.key, "Pelsar Desktop", pin_of({0, 8, 1, 5}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
        if (c.pairing) {
            EXPECT_EQ(result.error().pairing_error()->kind(), *c.pairing);
        }
        EXPECT_NE(result.error().message().find(c.text), std::string::npos)
            << result.error().message();
        // Compares two optionals, so rows without an I/O error also check that none is reported.
        EXPECT_EQ(result.error().io_kind(), c.io);
        const auto requests = host->requests();
        std::size_t pairs = 0;
        // An exact match on the path, so /unpair is not counted.
        for (const auto& r : requests) pairs += r.path == "/pair" ? 1 : 0;
        EXPECT_EQ(pairs, c.pair_requests);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path == "/unpair", c.unpair);
        if (c.unpair) {
            EXPECT_FALSE(requests.back().https) << "/unpair goes to the plain HTTP port";
            // Request 0 is /serverinfo and request 1 the first /pair, whose uuid identifies the
            // run. The null check keeps a missing uuid from being dereferenced and turns it into a
            // plain mismatch.
            EXPECT_EQ(
                requests.back().value("uuid") != nullptr ? *requests.back().value("uuid") : "",
                *requests[1].value("uuid"))
                << "/unpair carries the run's uuid";
        }
        EXPECT_FALSE(client->pairing_info());
        EXPECT_FALSE(host->is_paired(cert.contents)) << "the host kept a half-made pairing";
    }
}

TEST(PairDriver, FailuresBeforeAnyPairRequest) {
    // The host's information cannot be read: that error, unchanged, and nothing else is sent.
    auto host = host_with_pin();
    // Status 200 with unfinished XML: the transport succeeds and the parser fails, which is still
    // reported as Backend.
    host->set_fault("/serverinfo", Fault{200, "<root"});
    auto client = client_for(*host);
    auto result = pair(*client);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Backend);
    EXPECT_EQ(paths(host->requests()), (std::vector<std::string>{"http /serverinfo"}));

    // The random generator fails: Pairing, nothing sent.
    host->clear_faults();
    // Caches the server information, so the next pairing goes directly to drawing random bytes.
    ASSERT_TRUE(client->refresh());
    // A random source that fails on its first use, passed to pair() in place of the default one.
    const RandomSource broken = [](std::span<std::uint8_t>) -> tl::expected<void, ErrorStack> {
        return tl::unexpected(ErrorStack{});
    };
    auto no_random = client->pair(test_identity().certificate, test_identity().private_key,
                                  "Pelsar Desktop", pin_of({0, 8, 1, 5}), broken);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error().kind(), Kind::Pairing);
    EXPECT_EQ(no_random.error().pairing_error()->kind(), PairingError::Kind::Crypto);
    // The second entry is the explicit refresh; the failed pairing added neither /pair nor
    // /unpair.
    EXPECT_EQ(paths(host->requests()),
              (std::vector<std::string>{"http /serverinfo", "http /serverinfo"}));
}

TEST(PairDriver, FailuresAfterSuccess) {
    {
        // The refresh after success fails: Backend, yet the pairing is installed and used.
        auto host = host_with_pin();
        auto client = client_for(*host);
        // With the information cached, pairing does not need /serverinfo until its final refresh,
        // so the 503 set next hits that refresh alone.
        ASSERT_TRUE(client->refresh());
        host->set_fault("/serverinfo", refusing(503));
        auto result = pair(*client);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::Backend);
        // The outer error belongs to the pairing call and carries the refresh's own error inside
        // it.
        ASSERT_NE(result.error().nested_error(), nullptr);
        EXPECT_EQ(result.error().nested_error()->kind(), Kind::Backend);
        EXPECT_TRUE(client->pairing_info());
        EXPECT_EQ(host->requests().back().path, "/serverinfo") << "no /unpair after success";
        host->clear_faults();
        // The earlier refresh failed before the application list was fetched, so a complete one
        // has to come first.
        ASSERT_TRUE(client->refresh());
        EXPECT_TRUE(client->app_list()) << "later requests use the pinned set-up";
    }
    {
        // The agent lock was poisoned before: Poisoned, no /unpair, the pairing stays written.
        auto host = host_with_pin();
        auto client = client_for(*host);
        ASSERT_TRUE(client->refresh());
        {
            // Poisons the agent lock while leaving the cache lock intact.
            Thrower thrower("/launch");
            ASSERT_TRUE(throws([&] {
                (void)client->launch_or_resume(1, stream_1080p(), kInputKey, 1, "", false);
            }));
        }
        auto result = pair(*client);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::Poisoned);
        // The five phases run without the agent lock. Poisoning shows when the result is put to
        // use, after the host has accepted the pairing, so there is no /unpair.
        EXPECT_EQ(host->requests().back().path, "/pair");
        EXPECT_TRUE(client->pairing_info());
    }
    {
        // The cache lock is poisoned while the PIN is being entered: Poisoned at Success, /unpair.
        auto host = start_host();
        auto client = client_for(*host);
        // Must come before the Thrower: it caches the information, so the pairing sends no
        // /serverinfo that would set off the injected failure too early.
        ASSERT_TRUE(client->refresh());
        Thrower thrower("/serverinfo");
        // Atomic because the hook sets it on the host's serving thread and the test reads it here.
        std::atomic<bool> poisoned{false};
        host->set_pin_hook([&] {
            // The injected failure fires before the refresh's request leaves, so the host's
            // serving thread does not wait on itself.
            poisoned = throws([&] { (void)client->refresh(); });
            return std::optional<std::string>(kPin);
        });
        auto result = pair(*client);
        // Confirms that the hook really caused the failure; otherwise the checks below would be
        // testing something else.
        ASSERT_TRUE(poisoned);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::Poisoned);
        // The new pairing cannot be stored in the poisoned cache, so the host is told to forget
        // it.
        EXPECT_EQ(host->requests().back().path, "/unpair");
        EXPECT_FALSE(client->pairing_info());
    }
}

TEST(PairDriver, SecondRunUsesANewUuid) {
    auto host = host_with_pin();
    host->set_pair_fault(PairFault{1, PairFaultKind::Refuse});
    auto client = client_for(*host);
    ASSERT_FALSE(pair(*client));
    // An empty optional removes the fault, so the same client can complete its second run.
    host->set_pair_fault(std::nullopt);
    ASSERT_TRUE(pair(*client));
    std::vector<std::string> uuids;
    for (const auto& r : host->requests()) {
        if (r.path == "/pair") uuids.push_back(*r.value("uuid"));
    }
    // One /pair from the refused run and five from the complete one. Entry 0 therefore belongs to
    // the first run, and entries 1 to 5 must share one uuid.
    ASSERT_EQ(uuids.size(), 6u);
    EXPECT_NE(uuids[0], uuids[1]);
    for (std::size_t i = 2; i < uuids.size(); ++i) EXPECT_EQ(uuids[i], uuids[1]);
}

// A user who takes longer than a plain request's 10 s to type the PIN: phases 1 to 4 use the
// 90 s pairing set-up.
TEST(PairDriver, SlowPinEntryOutlastsThePlainTimeout) {
    auto host = host_with_pin();
    // 11,000 ms lies above the 10 s limit and well below the 90 s one. The delay is real, so this
    // test takes at least 11 seconds.
    host->set_pair_fault(PairFault{1, PairFaultKind::Slow, std::chrono::milliseconds(11'000)});
    auto client = client_for(*host);
    auto result = pair(*client);
    ASSERT_TRUE(result) << result.error().message();
}
