// The pairing state machine and its messages, without the network: answers come from the fake
// host's own pairing code in process, or from an independent Python transcript.
#include "client_pairing.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sstream>

#include "log_capture.h"
#include "pairing_fixture.h"
#include "server_info_parse.h"
#include "test_identity.h"
#include "tool_run.h"

using namespace tessaline::host;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::PairFault;
using pelsar::fakehost::PairFaultKind;
using pelsar::fakehost::RecordedRequest;

namespace {

// The major version picks the hash in these tests: 7 stands for SHA-256 hosts and 6 for SHA-1
// hosts.
constexpr ServerVersion kSunshine{7, 1, 431, -1, ServerType::Sunshine};
constexpr ServerVersion kOldGameStream{6, 0, 0, 0, ServerType::NvidiaGameStream};

std::string phase_query(const PairRequest& request) {
    Query query;
    append_pair_query(query, request);
    return query.text();
}

// The pointer leads into the given output, so it is valid only while that variant lives unchanged.
// Null means the output carries no request, as with PairingSetServerIdentifier and PairingSuccess.
const PairRequest* request_of(const PairingOutput& output) {
    if (auto* o = std::get_if<PairingSendHttp>(&output)) return &o->request;
    if (auto* o = std::get_if<PairingSendHttps>(&output)) return &o->request;
    return nullptr;
}

struct Outcome {
    tl::expected<void, PairingError> result;
    int answered = 0;  // answers handed to the machine
};

// Runs a machine against the fake host's pairing code in process, as the driver would.
Outcome drive(ClientPairing& machine, FakeHttpHost& host, const std::string& unique_id) {
    Outcome out{{}, 0};
    // Each turn takes one output. A request has to be answered through handle_response before the
    // next poll, while PairingSetServerIdentifier needs no answer and leads straight to another
    // poll. The loop ends at PairingSuccess or at the first error from either call.
    for (;;) {
        auto output = machine.poll_output();
        if (!output) return {tl::unexpected(output.error()), out.answered};
        if (std::holds_alternative<PairingSuccess>(*output)) return out;
        const PairRequest* request = request_of(*output);
        if (request == nullptr) continue;  // SetServerIdentifier
        RecordedRequest r;
        r.https = std::holds_alternative<PairingSendHttps>(*output);
        r.path = "/pair";
        r.query = {{"uniqueid", unique_id}, {"uuid", "x"}};
        // The request is written out as query text and parsed again, so the host's pairs pass
        // through the same text form that a URL would carry.
        for (auto& pair : parse_form_pairs(phase_query(*request)))
            r.query.push_back(std::move(pair));
        // No TLS handshake happens in process, so the certificate a client would present in one is
        // attached by hand, and only for the HTTPS request.
        if (r.https) r.client_certificate = test_identity().certificate.contents;
        auto parsed = parse_pair_response(host.answer(r).body);
        if (!parsed) {
            ADD_FAILURE() << "the fake host's answer does not parse: " << parsed.error().debug();
            return {tl::unexpected(PairingError::of(PairingError::Kind::Failed)), out.answered};
        }
        // Counted before the machine judges the answer, so a refused answer is included: a refusal
        // in phase 2 gives 2.
        ++out.answered;
        if (auto handled = machine.handle_response(*parsed); !handled)
            return {tl::unexpected(handled.error()), out.answered};
    }
}

ClientPairing machine_for(const ServerVersion& version, const PairingPin& pin) {
    auto machine = ClientPairing::create(test_identity().certificate, test_identity().private_key,
                                         version, "Pelsar Desktop", pin);
    // The ASSERT macros work only in functions returning void, so a helper with a result has to
    // stop the program instead.
    if (!machine) std::abort();
    return std::move(*machine);
}

const CapturedEvent* refusal(const LogCapture& log) {
    // events() returns a copy, so the vector is kept here to give the returned pointer something
    // to point into. The next call on the same thread replaces it, and pointers from earlier calls
    // then dangle.
    static thread_local std::vector<CapturedEvent> kept;
    kept = log.events();
    for (const auto& e : kept) {
        if (e.message == "pairing failed") return &e;
    }
    return nullptr;
}

std::string field(const CapturedEvent& e, const std::string& name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    // A marker instead of an empty string keeps an absent field apart from one with an empty
    // value.
    return "<missing>";
}

}  // namespace

TEST(PairResponses, ReadingFollowsTheWordsInTheBody) {
    struct Case {
        const char* what;
        std::string body;
        // The words found in the body choose the alternative: plaincert gives 0, challengeresponse
        // 1, pairingsecret 2, and a body with none of them 3. The word is enough without its
        // element, as the row with the XML comment shows.
        std::size_t kind;  // index into PairResponse, or npos for an error
        std::optional<ResponseError::Kind> error;
        // True only when the text parses to the integer 1: +1 and 01 qualify, 2 and -1 parse but
        // do not, and yes is an error. Rows that expect an error never compare it.
        bool paired = false;
    };
    const std::string cert_hex = hex_lower(bytes_of(pem_write(test_identity().certificate)));
    const auto root = [](const std::string& inner) {
        return "<root status_code=\"200\">" + inner + "</root>";
    };
    constexpr std::size_t npos = std::string::npos;
    // The bad plaincert rows fail one decoding step later each time: zz is not hex, ff is hex but
    // its single byte is not valid UTF-8, and 6869 decodes to the text hi, which is not PEM.
    const Case cases[] = {
        {"phase-1 answer",
         root("<paired>1</paired><plaincert>" + cert_hex + "</plaincert>"),
         0,
         {},
         true},
        {"paired 0 without plaincert reads as paired-only",
         root("<paired>0</paired>"),
         3,
         {},
         false},
        {"plaincert word outside an element",
         root("<paired>1</paired><!-- plaincert -->"),
         0,
         {},
         true},
        {"empty plaincert", root("<paired>1</paired><plaincert></plaincert>"), npos,
         ResponseError::Kind::XmlTextNotFound},
        {"plaincert not hex", root("<paired>1</paired><plaincert>zz</plaincert>"), npos,
         ResponseError::Kind::ParseHexError},
        {"plaincert not UTF-8", root("<paired>1</paired><plaincert>ff</plaincert>"), npos,
         ResponseError::Kind::Utf8Error},
        {"plaincert not PEM", root("<paired>1</paired><plaincert>6869</plaincert>"), npos,
         ResponseError::Kind::ParsePem},
        {"challengeresponse",
         root("<paired>1</paired><challengeresponse>0a1B</challengeresponse>"),
         1,
         {},
         true},
        {"odd challengeresponse",
         root("<paired>1</paired><challengeresponse>0a1</challengeresponse>"), npos,
         ResponseError::Kind::ParseHexError},
        {"pairingsecret", root("<paired>1</paired><pairingsecret>00</pairingsecret>"), 2, {}, true},
        {"paired +1", root("<paired>+1</paired>"), 3, {}, true},
        {"paired 01", root("<paired>01</paired>"), 3, {}, true},
        {"paired 2", root("<paired>2</paired>"), 3, {}, false},
        {"paired -1", root("<paired>-1</paired>"), 3, {}, false},
        {"paired yes", root("<paired>yes</paired>"), npos, ResponseError::Kind::ParseIntError},
        {"paired missing", root(""), npos, ResponseError::Kind::DetailNotFound},
        {"refused status", "<root status_code=\"400\"><paired>1</paired></root>", npos,
         ResponseError::Kind::InvalidXmlStatusCode},
        {"not XML", "<root", npos, ResponseError::Kind::ParseXmlError},
    };
    for (const Case& c : cases) {
        auto parsed = parse_pair_response(c.body);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().kind(), *c.error) << c.what << ": " << parsed.error().debug();
            continue;
        }
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().debug();
        EXPECT_EQ(parsed->index(), c.kind) << c.what;
        EXPECT_EQ(std::visit([](const auto& r) { return r.paired; }, *parsed), c.paired) << c.what;
    }
    auto decoded =
        parse_pair_response(root("<paired>1</paired><challengeresponse>0a1B</challengeresponse>"));
    EXPECT_EQ(std::get<PairPhase2Response>(*decoded).encrypted_response,
              (std::vector<std::uint8_t>{0x0A, 0x1B}));
    auto with_cert =
        parse_pair_response(root("<paired>1</paired><plaincert>" + cert_hex + "</plaincert>"));
    EXPECT_EQ(std::get<PairPhase1Response>(*with_cert).certificate, test_identity().certificate);
    // With the word but no element the phase-1 answer still parses, and its certificate is left
    // empty.
    EXPECT_FALSE(std::get<PairPhase1Response>(
                     *parse_pair_response(root("<paired>1</paired><!-- plaincert -->")))
                     .certificate);
}

TEST(PairRequests, PhaseOneTravelsAsPercentEncodedPairs) {
    PairPhase1Request r{"Pelsar Desktop", {}, test_identity().certificate};
    for (std::size_t i = 0; i < 16; ++i) r.salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string pem = pem_write(test_identity().certificate);
    EXPECT_EQ(phase_query(r),
              "devicename=Pelsar%20Desktop&updateState=1&phrase=getservercert&salt="
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF&clientcert=" +
                  hex_upper(bytes_of(pem)));
    EXPECT_EQ(phase_query(PairPhase5Request{"Pelsar Desktop"}),
              "phrase=pairchallenge&devicename=Pelsar%20Desktop&updateState=1");
    // Secrets stay out of the diagnostic form.
    const std::string shown =
        describe(PairRequest(PairPhase4Request{"d", std::vector<std::uint8_t>(272, 0xAB)}));
    // All 272 bytes are 0xAB, so even one byte dumped in lower-case hex would match; the length is
    // all that may appear.
    EXPECT_EQ(shown.find("ab"), std::string::npos);
    EXPECT_NE(shown.find("<272 bytes>"), std::string::npos);
}

TEST(PairingPin, DigitsAndText) {
    // Entries are digit values from 0 to 9, so 10 is refused, and the text keeps a leading zero.
    EXPECT_FALSE(PairingPin::from_digits({1, 2, 3, 10}));
    EXPECT_EQ(pin_of({0, 4, 0, 9}).text(), "0409");
}

// Both host generations against the independent transcript: the five request payloads byte for
// byte, fed with the transcript's own answers.
TEST(PairingTranscript, RequestsEqualTheIndependentTranscript) {
    TempFolder dir;
    const ClientIdentity& client = test_identity();
    const auto server = pelsar::fakehost::HostIdentity::make("Transcript Host");
    ASSERT_TRUE(server);
    dir.write("client.crt", pem_write(client.certificate));
    dir.write("client.key", pem_write(client.private_key));
    dir.write("server.crt", server->pem());
    // A memory BIO collects the key as PEM text. The null cipher argument leaves it unencrypted,
    // so the script can read it without a passphrase.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, server->key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* key_text = nullptr;
    // key_text points into the BIO's own buffer, so the copy into the file has to come before
    // BIO_free.
    const long key_size = BIO_get_mem_data(bio, &key_text);
    dir.write("server.key", std::string(key_text, static_cast<std::size_t>(key_size)));
    BIO_free(bio);

    // Both sides must compute from equal inputs to agree byte for byte. filled(0x10) is 0x10 to
    // 0x1f, and the five runs do not overlap, so a swapped value would change the output.
    const auto salt = filled(0x10), challenge = filled(0x40), client_secret = filled(0x70);
    const auto server_secret = filled(0xA0), server_challenge = filled(0xD0);
    for (const ServerVersion& version : {kSunshine, kOldGameStream}) {
        const bool sha256 = version.major >= 7;
        SCOPED_TRACE(sha256 ? "SHA-256 host" : "SHA-1 host");
        const std::string script =
            std::string(PELSAR_SOURCE_DIR) + "/tests/tessaline-common/host/pairing_transcript.py";
        const ToolResult tool = run_tool(
            "/usr/bin/python3 " + script + " salt=" + hex_lower(salt) +
            " challenge=" + hex_lower(challenge) + " client_secret=" + hex_lower(client_secret) +
            " server_secret=" + hex_lower(server_secret) + " server_challenge=" +
            hex_lower(server_challenge) + " pin=0137 sha256=" + (sha256 ? "1" : "0") +
            " 'device_name=Pelsar Desktop' client_cert=" + dir.file("client.crt") +
            " client_key=" + dir.file("client.key") + " server_cert=" + dir.file("server.crt") +
            " server_key=" + dir.file("server.key"));
        ASSERT_EQ(tool.exit_code, 0) << tool.output;
        std::vector<std::string> lines;
        std::istringstream in(tool.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 10u) << tool.output;

        // fixed_random hands the buffers out in this order, so the machine has to draw the salt
        // first, then the challenge, then the client secret. A draw of another size or a fourth
        // draw aborts the test program.
        auto machine = ClientPairing::create(client.certificate, client.private_key, version,
                                             "Pelsar Desktop", pin_of({0, 1, 3, 7}),
                                             fixed_random({salt, challenge, client_secret}));
        ASSERT_TRUE(machine);
        std::size_t phase = 0;
        for (;;) {
            auto output = machine->poll_output();
            ASSERT_TRUE(output) << output.error().debug();
            if (std::holds_alternative<PairingSuccess>(*output)) break;
            if (auto* pinned = std::get_if<PairingSetServerIdentifier>(&*output)) {
                EXPECT_EQ(pinned->identifier.certificate.contents, server->der());
                EXPECT_EQ(phase, 4u) << "the certificate is pinned between phases 4 and 5";
                continue;
            }
            // Keeps the index in range: a sixth request would otherwise be compared with an answer
            // line and then answered from beyond the list.
            ASSERT_LT(phase, 5u);
            EXPECT_EQ(std::holds_alternative<PairingSendHttps>(*output), phase == 4);
            EXPECT_EQ(phase_query(*request_of(*output)), lines[phase]) << "phase " << phase + 1;
            auto answer = parse_pair_response(lines[5 + phase]);
            ASSERT_TRUE(answer) << answer.error().debug();
            auto handled = machine->handle_response(*answer);
            ASSERT_TRUE(handled) << "phase " << phase + 1 << ": " << handled.error().debug();
            ++phase;
        }
        EXPECT_EQ(phase, 5u);
    }
}

TEST(ClientPairing, RunsAgainstTheFakeHostOnBothHostGenerations) {
    for (const char* version : {"7.1.431.-1", "6.0.0.0"}) {
        SCOPED_TRACE(version);
        pelsar::fakehost::HttpHostConfig config;
        config.app_version = version;
        auto host = start_host(config);
        // The hook plays the user typing the PIN at the host, so its digits must equal those given
        // to the machine below.
        host->set_pin_hook([] { return std::optional<std::string>("5190"); });
        ClientPairing machine = machine_for(*parse_server_version(version), pin_of({5, 1, 9, 0}));
        const Outcome outcome = drive(machine, *host, "ABC");
        ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
        EXPECT_EQ(outcome.answered, 5);
        EXPECT_TRUE(host->is_paired(test_identity().certificate.contents));
        EXPECT_FALSE(machine.state()) << "the machine keeps nothing after Success";
    }
}

TEST(ClientPairing, RefusalsNameTheirReason) {
    struct Case {
        const char* what;
        const char* version;
        PairFault fault;
        PairingError::Kind error;
        // Answers handed over up to and including the refused one. A wrong PIN enters in phase 1
        // yet is noticed only at the third answer, hence 3 in those rows.
        int answered;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Expected phase 2 lengths follow the hash: 32 bytes for SHA-256 or 20 for SHA-1, plus 16
    // more, giving 48 and 36. The shortened answer has 32 bytes in both rows, and the shortened
    // phase 3 secret has 15 of 16.
    const Case cases[] = {
        {"refused phase 1",
         "7.1.431.-1",
         {1, PairFaultKind::Refuse},
         PairingError::Kind::Failed,
         1,
         "wrong response",
         {}},
        {"refused phase 2",
         "7.1.431.-1",
         {2, PairFaultKind::Refuse},
         PairingError::Kind::Failed,
         2,
         "wrong response",
         {}},
        {"refused phase 4",
         "7.1.431.-1",
         {4, PairFaultKind::Refuse},
         PairingError::Kind::Failed,
         4,
         "response.paired = false",
         {}},
        {"short phase 2 on SHA-256",
         "7.1.431.-1",
         {2, PairFaultKind::ShortAnswer},
         PairingError::Kind::Failed,
         2,
         "response is smaller than expected",
         {{"len_got", "32"}, {"len_expected", "48"}}},
        {"short phase 2 on SHA-1",
         "6.0.0.0",
         {2, PairFaultKind::ShortAnswer},
         PairingError::Kind::Failed,
         2,
         "response is smaller than expected",
         {{"len_got", "32"}, {"len_expected", "36"}}},
        {"short phase 3",
         "7.1.431.-1",
         {3, PairFaultKind::ShortAnswer},
         PairingError::Kind::Failed,
         3,
         "response.server_pairing_secret too short",
         {{"got_len", "15"}, {"expected_len", "16"}}},
        {"bad proof signature",
         "7.1.431.-1",
         {3, PairFaultKind::BadSignature},
         PairingError::Kind::Failed,
         3,
         "verify signature failed -> MITM likely -> cancelling pairing",
         {}},
        {"wrong PIN",
         "7.1.431.-1",
         {1, PairFaultKind::WrongPin},
         PairingError::Kind::FailedWrongPin,
         3,
         "server_response_hash != expected_response_hash, user likely entered wrong pin",
         {}},
        {"wrong PIN on SHA-1",
         "6.0.0.0",
         {1, PairFaultKind::WrongPin},
         PairingError::Kind::FailedWrongPin,
         3,
         "server_response_hash != expected_response_hash, user likely entered wrong pin",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pelsar::fakehost::HttpHostConfig config;
        config.app_version = c.version;
        auto host = start_host(config);
        // The host is given the matching PIN in each case, so a wrong PIN result comes from the
        // fault alone.
        host->set_pin_hook([] { return std::optional<std::string>("2468"); });
        host->set_pair_fault(c.fault);
        // A fresh capture for each case; refusal returns the first match, so a shared one would
        // keep reporting the first case.
        LogCapture log;
        ClientPairing machine = machine_for(*parse_server_version(c.version), pin_of({2, 4, 6, 8}));
        const Outcome outcome = drive(machine, *host, "ABC");
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().kind(), c.error);
        EXPECT_EQ(outcome.answered, c.answered);
        const CapturedEvent* event = refusal(log);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(field(*event, "reason"), c.reason);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(field(*event, name), value) << name;
        EXPECT_EQ(machine.state(), "Error");
        EXPECT_EQ(log.all_lines().find("2468"), std::string::npos) << "the PIN reached the log";
    }
}

TEST(ClientPairing, WrongAnswerKindsAreRefused) {
    auto host = start_host();
    host->set_pin_hook([] { return std::optional<std::string>("1111"); });
    const auto paired_only =
        *parse_pair_response("<root status_code=\"200\"><paired>1</paired></root>");
    // Phases 1 to 3 refuse the paired-only answer.
    ClientPairing first = machine_for(kSunshine, pin_of({1, 1, 1, 1}));
    // The poll has to come first: an answer before it is also refused with Failed, which would
    // hide what is tested.
    ASSERT_TRUE(first.poll_output());
    EXPECT_EQ(first.handle_response(paired_only).error().kind(), PairingError::Kind::Failed);

    // Phase 5 refuses a phase-1 answer.
    ClientPairing last = machine_for(kSunshine, pin_of({1, 1, 1, 1}));
    // The loop runs by hand because drive would carry on to the end. It stops right after the
    // fourth answer, so the identifier output is still waiting for the next poll. r.https keeps
    // its default here, as phases 1 to 4 use HTTP.
    for (int answered = 0; answered < 4;) {
        auto output = last.poll_output();
        ASSERT_TRUE(output);
        const PairRequest* request = request_of(*output);
        if (request == nullptr) continue;
        RecordedRequest r;
        r.path = "/pair";
        r.query = {{"uniqueid", "ABC"}, {"uuid", "x"}};
        for (auto& pair : parse_form_pairs(phase_query(*request)))
            r.query.push_back(std::move(pair));
        ASSERT_TRUE(last.handle_response(*parse_pair_response(host->answer(r).body)));
        ++answered;
    }
    ASSERT_TRUE(std::holds_alternative<PairingSetServerIdentifier>(*last.poll_output()));
    // Polling twice in a row is allowed here, since the identifier output expects no answer.
    ASSERT_TRUE(std::holds_alternative<PairingSendHttps>(*last.poll_output()));
    // Opened after the first four phases so that a refusal found below belongs to phase 5.
    LogCapture log;
    // paired is true, so the refusal can only stem from the type of the answer.
    const PairResponse phase1 = PairPhase1Response{true, test_identity().certificate};
    EXPECT_EQ(last.handle_response(phase1).error().kind(), PairingError::Kind::Failed);
    ASSERT_NE(refusal(log), nullptr);
    EXPECT_EQ(field(*refusal(log), "reason"), "wrong response");
}

TEST(ClientPairing, CallsOutOfOrderAreRefusedWithoutEndingTheProgram) {
    // Returns the text of the first contract event, or a marker that equals none of the expected
    // texts. Each block below has its own capture, so it reads no event of an earlier block.
    const auto violation = [](const LogCapture& log) {
        for (const auto& e : log.events()) {
            if (e.message == "pairing contract broken") return field(e, "violation");
        }
        return std::string("<none>");
    };
    // A phase-4 answer fits neither use below: in the first block no request has been polled yet,
    // and in the third the machine waits for phase 1.
    const PairResponse any = PairPhase4Response{true};
    {
        LogCapture log;
        ClientPairing m = machine_for(kSunshine, pin_of({1, 2, 3, 4}));
        EXPECT_EQ(m.handle_response(any).error().kind(), PairingError::Kind::Failed);
        EXPECT_EQ(violation(log), "A call to [ClientPairing::poll_output] was expected!");
        EXPECT_FALSE(m.poll_output()) << "a broken machine stays spent";
    }
    {
        LogCapture log;
        ClientPairing m = machine_for(kSunshine, pin_of({1, 2, 3, 4}));
        ASSERT_TRUE(m.poll_output());
        // The first request is still unanswered, so a second poll breaks the order.
        EXPECT_EQ(m.poll_output().error().kind(), PairingError::Kind::Failed);
        EXPECT_NE(violation(log).find("[ClientPairing::handle_response] must be called"),
                  std::string::npos);
    }
    {
        LogCapture log;
        ClientPairing m = machine_for(kSunshine, pin_of({1, 2, 3, 4}));
        ASSERT_TRUE(m.poll_output());
        ASSERT_FALSE(m.handle_response(any));  // refused: the machine is in Error now
        EXPECT_EQ(m.poll_output().error().kind(), PairingError::Kind::Failed);
        EXPECT_EQ(violation(log),
                  "The ClientPairing implementation already errored. It cannot be used again!");
    }
    {
        auto host = start_host();
        host->set_pin_hook([] { return std::optional<std::string>("1234"); });
        ClientPairing m = machine_for(kSunshine, pin_of({1, 2, 3, 4}));
        ASSERT_TRUE(drive(m, *host, "ABC").result);
        // Starts after the successful run. Success leaves the machine without a state, so a
        // further poll reports this violation and not the one for an errored machine.
        LogCapture log;
        EXPECT_EQ(m.poll_output().error().kind(), PairingError::Kind::Failed);
        EXPECT_EQ(violation(log), "no state found inside of ClientPairing, this is a bug!");
    }
}

TEST(ClientPairing, RandomFailureAtCreation) {
    const RandomSource broken = [](std::span<std::uint8_t>) -> tl::expected<void, ErrorStack> {
        return tl::unexpected(ErrorStack{});
    };
    // create draws random bytes itself, so a failing source surfaces here as Crypto and no machine
    // comes out.
    auto machine = ClientPairing::create(test_identity().certificate, test_identity().private_key,
                                         kSunshine, "d", pin_of({1, 2, 3, 4}), broken);
    ASSERT_FALSE(machine);
    EXPECT_EQ(machine.error().kind(), PairingError::Kind::Crypto);
}
