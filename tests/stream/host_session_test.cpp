// Session opening's host side against the fake host's HTTP side: the client identity checked by
// openssl and python3, host records, the port probe, PIN pairing with its faults, the codec and
// application choices and the host session end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "fake_http_host.h"
#include "fake_services.h"
#include "identity.h"
#include "stream/host_trust.h"
#include "stream/session.h"
#include "tessaline-common/host/log_capture.h"

namespace pelsar::stream {
namespace {

namespace fs = std::filesystem;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::PairFault;
using pelsar::fakehost::PairFaultKind;

// Drives the code that opens a session through its real files and sockets, with a fake host on
// loopback standing in for the remote machine. Tests that touch disk own a TempDir, and the
// functions under test share state through the files there: the client certificate and key, and
// one record per host under "hosts". The Pairing fixture closes a loop: the reporter stores each
// PIN from the pairing phase in a shared list, and the host's PIN hook reads the newest one back.
// Port tests use a loopback port that refuses connections, and the codec, application and settings
// choices are checked as plain functions at the end.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Binary mode keeps the line ends as stored, which the CRLF checks depend on. A file that cannot
// be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The process id and the object's own address keep paths apart between parallel runs and between
// living objects. The directory is only named here; the code under test creates it, and remove_all
// accepts a path that never came to exist.
struct TempDir {
    fs::path path =
        fs::temp_directory_path() / ("pelsar-stream-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    ~TempDir() { fs::remove_all(path); }
};

TEST(ClientIdentity, WrittenAsCrLfPemThatOpensslReadsWithAPrivateKey) {
    TempDir dir;
    auto identity = load_or_create_client_identity(dir.path);
    ASSERT_TRUE(identity) << identity_error_text(identity.error());
    const fs::path crt = dir.path / "client.crt", key = dir.path / "client.key";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns, leaving the permissions: owner
    // read and write for the key, and owner only for the directory below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const fs::path& f : {crt, key}) {
        const std::string text = read(f);
        EXPECT_NE(text.find("-----\r\n"), std::string::npos) << f;
        // The first line feed must belong to the first CRLF. After the 27 characters of the BEGIN
        // CERTIFICATE line, "\r" is at 27 and "\n" at 28, so 28 - 1 equals 27; a bare "\n" there
        // would break the equality.
        EXPECT_EQ(text.find("\n", 0) - 1, text.find("\r\n")) << f;
    }
    EXPECT_NE(run("openssl x509 -noout -text -in " + crt.string()).find("Public Key Algorithm"),
              std::string::npos);
    const std::string from_cert = run("openssl x509 -noout -pubkey -in " + crt.string());
    // run() gives an empty string when a command prints nothing, so without this check the
    // comparison below would pass on two empty outputs.
    EXPECT_FALSE(from_cert.empty());
    // The public key derived from the private key file must equal the one inside the certificate,
    // which shows that the two files belong together.
    EXPECT_EQ(run("openssl pkey -pubout -in " + key.string()), from_cert);

    // python3 hashes the file on its own (its line ends are the ones written).
    const std::string python =
        "python3 -c \"import sys; h=0xcbf29ce484222325\n"
        "for b in open(sys.argv[1],'rb').read(): h=((h^b)*0x100000001b3)&0xFFFFFFFFFFFFFFFF\n"
        "print('%016X'%h, end='')\" " +
        crt.string();
    // The id is a 64-bit hash printed as 16 upper-case hex digits. Python's integers do not wrap,
    // so the script masks after each multiplication to get the same result.
    const std::string id = unique_id_of(identity->certificate);
    EXPECT_EQ(run(python), id);

    // The same files read back; a missing key makes a new identity and a new id.
    auto again = load_or_create_client_identity(dir.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(unique_id_of(again->certificate), id);
    // Only the key goes; the certificate left behind cannot be used without it, so both files have
    // to be replaced and the id changes with them.
    fs::remove(key);
    auto fresh = load_or_create_client_identity(dir.path);
    ASSERT_TRUE(fresh);
    EXPECT_NE(unique_id_of(fresh->certificate), id);
    EXPECT_TRUE(fs::exists(key));
}

TEST(ClientIdentity, IdAndRecordsComparedOverTheParsedBlockNotTheBytes) {
    TempDir dir;
    auto identity = load_or_create_client_identity(dir.path);
    ASSERT_TRUE(identity);
    std::string lf = read(dir.path / "client.crt");
    // Each round erases one character at the match, the "\r", and leaves the "\n" in place, until
    // no CRLF is left.
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the identity is read again.
    std::ofstream(dir.path / "client.crt", std::ios::binary | std::ios::trunc) << lf;
    auto reread = load_or_create_client_identity(dir.path);
    ASSERT_TRUE(reread);
    // The bytes on disk now differ from the ones first hashed, so the ids can agree only if the
    // hash does not depend on the file's line ends.
    EXPECT_EQ(unique_id_of(reread->certificate), unique_id_of(identity->certificate));
}

TEST(HostRecords, NamesMissingFilesAndCorruptRecords) {
    EXPECT_EQ(host_record_name("100.64.3.7"), "100.64.3.7");
    EXPECT_EQ(host_record_name("fe80::1"), "fe80__1");
    // "ç" takes two bytes in UTF-8, so replacing byte by byte would give "a_b___" with three
    // underscores at the end instead of two.
    EXPECT_EQ(host_record_name("a b/ç"), "a_b__");  // one "_" per character
    TempDir dir;
    // Removing a record that never existed counts as success, even though the directory itself is
    // not there yet.
    EXPECT_TRUE(remove_host_certificate(dir.path, "never.paired"));
    auto none = load_host_certificate(dir.path, "h");
    // Two layers are checked: the outer result says that the lookup worked, the inner value that
    // no record was found. A missing record is thus not an error, while the unreadable one below
    // is.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    fs::create_directories(dir.path / "hosts");
    std::ofstream(dir.path / "hosts" / "h.crt") << "not a certificate";
    auto bad = load_host_certificate(dir.path, "h");
    ASSERT_FALSE(bad);
    EXPECT_EQ(identity_error_text(bad.error()).rfind("kimlik dosyası bozuk: ", 0), 0u);
}

// A port on loopback that refuses until `accept_after`, then listens.
struct LatePort {
    std::uint16_t port = 0;
    int listener = -1;
    std::thread opener;
    explicit LatePort(std::chrono::milliseconds accept_after) {
        // The address asks for port 0, so the kernel picks a free port. getsockname reads the
        // number back and the socket is closed, which leaves a known port that refuses
        // connections.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(probe);
        // The address is captured by value because the constructor returns before the thread uses
        // it, and that copy already holds the chosen port. The lambda is mutable because bind is
        // given a pointer to non-const.
        opener = std::thread([this, a, accept_after]() mutable {
            std::this_thread::sleep_for(accept_after);
            listener = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listener, 64);
        });
    }
    ~LatePort() {
        // The thread writes `listener`, so it has to finish before the value is read. Destroying a
        // thread that is still joinable would also end the process.
        opener.join();
        if (listener >= 0) ::close(listener);
    }
    StreamTarget target() const {
        StreamTarget t;
        t.host = "127.0.0.1";
        t.port = port;
        return t;
    }
};

TEST(PortProbe, FindsAPortThatOpensLateAndCountsThePolls) {
    // The fake host's HTTP port refuses for 10 s, then accepts.
    fakehost::HttpHostConfig config;
    config.http_refuses_for = std::chrono::seconds(10);
    auto host = *FakeHttpHost::start(config);
    StreamTarget target;
    target.host = "127.0.0.1";
    target.port = host->http_port();
    LogCapture logs;
    ASSERT_TRUE(probe_stream_port(target, nullptr));
    std::string line;
    // The loop keeps the last message that begins with the probe's text; if none does, the line
    // stays empty and the sscanf check fails.
    for (const auto& e : logs.events())
        if (e.message.find("streamer portu") == 0) line = e.message;
    unsigned ms = 0, polls = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "streamer portu %u ms'de açıldı (%u yoklama)", &ms, &polls),
              2)
        << line;
    EXPECT_GE(ms, 10000u);
    // Over ten seconds, 38 to 43 polls mean an average gap of roughly 263 down to 233 ms, so the
    // probe neither spins nor backs off to long waits.
    EXPECT_GE(polls, 38u);
    EXPECT_LE(polls, 43u);
}

TEST(PortProbe, EndsWhenAbandonedOrAtTheDeadline) {
    // With no delay the listener opens at once; joining the thread and closing the socket leaves a
    // port that refuses for the rest of the test.
    LatePort never(std::chrono::milliseconds(0));
    never.opener.join();
    ::close(never.listener);
    // Resetting to -1 stops the destructor from closing the same descriptor number twice.
    never.listener = -1;
    // The destructor joins without a check, and joining a finished, already joined thread throws,
    // so it is given a new one that does nothing.
    never.opener = std::thread([] {});

    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The capture pairs the shared counter with the value 0 seen now. When the other thread raises
    // the counter to 1 after 400 ms, the two no longer match and the probe has to give up, though
    // its own deadline has not passed.
    EpochCapture epoch{counter, 0};
    std::thread mover([counter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        counter->fetch_add(1);
    });
    auto abandoned = probe_stream_port(never.target(), &epoch);
    mover.join();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().text(), "kurulum bırakıldı");

    ProbeSettings short_deadline;
    short_deadline.deadline = std::chrono::milliseconds(600);
    const auto before = std::chrono::steady_clock::now();
    auto timed_out = probe_stream_port(never.target(), nullptr, short_deadline);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "makineye ulaşılamadı: yayın yazılımı yanıt vermiyor");
    // The deadline is 600 ms; the limit of 1500 ms leaves room for a slow machine but still
    // catches a probe that ignores the shorter setting.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
}

// Pairing against the fake host, the PIN hook fed from the recorded pairing phase.
struct Pairing : ::testing::Test {
    TempDir dir;
    std::unique_ptr<FakeHttpHost> host = *FakeHttpHost::start({});
    // The mutex and the list are shared because the callbacks hold their own copies. `host` is
    // declared earlier and so destroyed later than these members, and the copies in its PIN hook
    // keep both alive until then.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> pins = std::make_shared<std::vector<std::string>>();
    // A reporter whose pairing phases land in `pins`.
    PhaseReporter recorder() const {
        return PhaseReporter{[m = mutex, p = pins](const StreamPhase& phase) {
            if (auto* pairing = std::get_if<phase::Pairing>(&phase)) {
                std::lock_guard lock(*m);
                p->push_back(pairing->pin);
            }
        }};
    }
    // Members are initialised in the order of declaration, so this has to stay below `mutex` and
    // `pins`, which recorder() copies.
    PhaseReporter reporter = recorder();
    StreamTarget target;

    void SetUp() override {
        target.host = "127.0.0.1";
        target.port = host->http_port();
        host->set_pin_hook([m = mutex, p = pins]() -> std::optional<std::string> {
            std::lock_guard lock(*m);
            // Until a pairing phase has been recorded there is no PIN to type. After that the
            // newest one counts, because a retry shows a new PIN and the older ones no longer fit.
            if (p->empty()) return std::nullopt;
            return p->back();
        });
    }
    tl::expected<void, StreamError> pair() {
        // The reporter and target are read at the time of the call, so a test can replace them
        // between attempts. The null epoch means that nothing can abandon the pairing.
        return pair_with_pin(reporter, dir.path, target, nullptr);
    }
    std::string record() { return read(host_certificate_path(dir.path, target.host)); }
};

TEST_F(Pairing, PairsStoresTheRecordAndThenOpensWithIt) {
    ASSERT_FALSE(create_host_client(dir.path, target, nullptr));
    EXPECT_EQ(create_host_client(dir.path, target, nullptr).error().text(),
              "bu makineyle eşleştirme yok");
    ASSERT_TRUE(pair());
    ASSERT_EQ(pins->size(), 1u);
    EXPECT_EQ(pins->front().size(), 4u);
    EXPECT_NE(record().find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
    auto client = create_host_client(dir.path, target, nullptr);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_TRUE((*client)->pairing_info());
    // The unique id the host saw is the one of client.crt.
    auto identity = load_or_create_client_identity(dir.path);
    const auto requests = host->requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.back().value("uniqueid"));
    EXPECT_EQ(*requests.back().value("uniqueid"), unique_id_of(identity->certificate));
    // Already trusted: no second PIN.
    ASSERT_TRUE(pair());
    EXPECT_EQ(pins->size(), 1u);
}

// Keeps every log line and, as each pairing attempt starts, the PIN its reporter then shows.
class AttemptLog final : public log::Layer {
  public:
    explicit AttemptLog(PhaseReporter reporter) : reporter_(std::move(reporter)) {}
    void on_event(const log::Event& e) override {
        std::string line;
        log::format_line(line, e, 0);
        // The phase is read before the lock is taken, so the reporter's code does not run while
        // this layer holds its mutex.
        const StreamPhase now = reporter_.current();
        std::lock_guard lock(mutex_);
        lines_ += line;
        if (!e.message.starts_with("eşleştirme başladı: ")) return;
        const auto* pairing = std::get_if<phase::Pairing>(&now);
        // The placeholder takes the place of a missing PIN, so the attempt is still counted and
        // the length check in the test then fails with a readable value.
        shown_.push_back(pairing ? pairing->pin : "no pairing phase");
    }
    std::vector<std::string> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::string lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    PhaseReporter reporter_;
    mutable std::mutex mutex_;
    std::string lines_;
    std::vector<std::string> shown_;
};

TEST_F(Pairing, DroppedPairingConnectionIsTriedThreeTimesWithThreePins) {
    // The connection is dropped at each of the four pairing phases in turn, and the outcome has to
    // be the same wherever it breaks.
    for (int phase = 1; phase <= 4; ++phase) {
        pins->clear();
        reporter = recorder();  // the previous run's last PIN must not hide this run's first
        host->set_pair_fault(PairFault{phase, PairFaultKind::Reset});
        auto attempts = std::make_shared<AttemptLog>(reporter);
        // The trace filter lets the lowest level through, so the later search for a leaked PIN
        // covers the most detailed lines too. The scope is reset right after pairing, before the
        // captured lines are examined.
        std::optional<log::ScopedDispatchForTesting> scope(
            std::in_place, *log::Filter::parse("trace"),
            std::vector<std::shared_ptr<log::Layer>>{attempts});
        auto r = pair();
        scope.reset();
        ASSERT_FALSE(r) << phase;
        EXPECT_TRUE(r.error().is(StreamErrorKind::PairingDropped)) << r.error().text();
        EXPECT_EQ(r.error().text().rfind("eşleştirme bağlantısı koptu: ", 0), 0u)
            << r.error().text();
        // Three attempts, each started with its own pairing phase. Two draws may give the same
        // four digits; an equal phase is shown once, so the page then sees one PIN for both.
        const std::vector<std::string> shown = attempts->shown();
        ASSERT_EQ(shown.size(), 3u) << phase << attempts->lines();
        std::vector<std::string> changes = shown;
        // Neighbouring repeats collapse as they do in the reporter: attempts showing 1234, 1234,
        // 5678 give 1234, 5678, which is what `pins` must hold.
        changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
        EXPECT_EQ(*pins, changes) << phase;
        // The PIN shows only in the pairing phase, never in a log line or the error.
        for (const auto& pin : shown) {
            EXPECT_EQ(pin.size(), 4u) << pin;
            EXPECT_EQ(r.error().text().find(pin), std::string::npos);
            // The leading space limits the search to a PIN that starts a word, so the same four
            // digits inside a timestamp or a longer number do not count.
            EXPECT_EQ(attempts->lines().find(" " + pin), std::string::npos);
        }
    }
}

TEST_F(Pairing, WrongPinIsOneAttempt) {
    host->set_pair_fault(PairFault{1, PairFaultKind::WrongPin});
    auto r = pair();
    ASSERT_FALSE(r);
    // A wrong PIN is a definite answer from the host, not a lost connection, so it has its own
    // error kind and is not retried; the single recorded PIN below shows that.
    EXPECT_TRUE(r.error().is(StreamErrorKind::PairingFailed)) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("eşleştirme başarısız: ", 0), 0u) << r.error().text();
    EXPECT_EQ(pins->size(), 1u);
}

TEST_F(Pairing, ReplacedCertificateKeepsTheRecordUntilTheHostIsForgotten) {
    ASSERT_TRUE(pair());
    const std::string first = record();
    host->replace_certificate();
    // The same mismatch is reported in two ways: opening says that the identity could not be
    // verified, pairing says that it changed. Neither may overwrite the stored record, or a
    // different host would silently take the place of the known one.
    EXPECT_EQ(create_host_client(dir.path, target, nullptr).error().text(),
              "makinenin kimliği doğrulanamadı");
    auto r = pair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "makinenin kimliği değişti");
    EXPECT_EQ(record(), first);

    StreamManagerParts parts = testing::fake_parts();
    // The manager must use the fixture's directory, since forget_host has to remove the very
    // record that pair() consults.
    parts.stream_dir = dir.path;
    StreamManager manager(std::move(parts));
    ASSERT_TRUE(forget_host(manager, target.host));
    ASSERT_TRUE(pair());
    EXPECT_NE(record(), first);
    EXPECT_TRUE(create_host_client(dir.path, target, nullptr));
}

TEST_F(Pairing, HostThatForgotThePairingButKeptItsCertificateRepairsSilently) {
    ASSERT_TRUE(pair());
    const fs::path path = host_certificate_path(dir.path, target.host);
    // Moving the time back an hour makes a rewrite visible even on a file system with coarse
    // timestamps. The value is then read back, because the stored time may have been rounded.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto written = fs::last_write_time(path);
    host->forget_paired_certificates();
    reporter = recorder();  // shows the second PIN even when it repeats the first
    LogCapture logs;
    ASSERT_TRUE(pair());
    EXPECT_EQ(pins->size(), 2u);
    EXPECT_TRUE(logs.has_message(
        "127.0.0.1 sertifikası değişmemiş; yalnız eşleşme silinmişti, sessizce yeniden eşleşildi"));
    // The certificate is unchanged, yet the record is written again, so its time moves forward.
    EXPECT_GT(fs::last_write_time(path), written);
}

TEST_F(Pairing, CorruptRecordFailsEveryOpening) {
    fs::create_directories(dir.path / "hosts");
    std::ofstream(host_certificate_path(dir.path, target.host)) << "garbage";
    // The second round shows that the first failure neither deleted nor replaced the damaged
    // record, which would have turned the error into a plain missing pairing.
    for (int i = 0; i < 2; ++i) {
        auto r = create_host_client(dir.path, target, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind("kimlik dosyası bozuk: ", 0), 0u) << r.error().text();
    }
}

TEST_F(Pairing, HostSessionEnd) {
    // No record: success without /cancel.
    ASSERT_TRUE(end_host_session(dir.path, target));
    for (const auto& r : host->requests()) EXPECT_NE(r.path, "/cancel");
    ASSERT_TRUE(pair());
    ASSERT_TRUE(end_host_session(dir.path, target));
    bool cancelled = false;
    for (const auto& r : host->requests()) cancelled = cancelled || r.path == "/cancel";
    EXPECT_TRUE(cancelled);
}

TEST(HostSessionEnd, UnreachableHostSucceedsAfterTheShortCheckWithoutARequest) {
    LatePort never(std::chrono::milliseconds(0));
    never.opener.join();
    ::close(never.listener);
    never.listener = -1;
    never.opener = std::thread([] {});
    TempDir dir;
    LogCapture logs;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(end_host_session(dir.path, never.target()));
    // The limit shows that this path uses a much shorter check than a normal start, so ending a
    // session does not hang on a machine that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(800));
    EXPECT_TRUE(logs.has_message(
        "oturum kapatılmadı: makineyle bağlantı yok (kiralama bitti; makine kendisi kapatır)"));
}

TEST(SessionChoices, Codec) {
    // Without a codec the size decides: 1920x1080 or no size gives H.264, 2560x1440 gives HEVC if
    // available. A named codec switches the size rule off, and the match is case-sensitive: "HEVC"
    // at 3840x2160 is not recognised and ends as H.264.
    struct Row {
        std::optional<std::uint32_t> width, height;
        std::optional<std::string> codec;
        bool hevc_available;
        std::uint32_t want;
    };
    const Row rows[] = {
        {1920, 1080, std::nullopt, true, kH264},
        {std::nullopt, std::nullopt, std::nullopt, true, kH264},
        {2560, 1440, std::nullopt, true, kHevc},
        {2560, 1440, std::nullopt, false, kH264},
        {1280, 720, "h265", true, kHevc},
        {1280, 720, "hevc", true, kHevc},
        {1280, 720, "hevc", false, kH264},
        {3840, 2160, "HEVC", true, kH264},
        {3840, 2160, "h264", true, kH264},
    };
    for (const Row& row : rows) {
        StreamTarget t;
        t.width = row.width;
        t.height = row.height;
        t.codec = row.codec;
        EXPECT_EQ(choose_codec(t, row.hevc_available), row.want)
            << row.codec.value_or("-") << " " << row.width.value_or(0);
    }
}

TEST(SessionChoices, Application) {
    using tessaline::host::App;
    const std::vector<App> apps = {{1, "Steam", false}, {2, "dESKTOP", false}, {3, "Notes", false}};
    // Without a name the desktop entry is chosen, whatever its letter case and although it is not
    // first.
    EXPECT_EQ(choose_app(apps, std::nullopt)->id, 2u);
    EXPECT_EQ(choose_app(apps, "notes")->id, 3u);
    // Names must match as a whole: "Desktops" equals no entry, so the first application is taken,
    // not the similar "dESKTOP".
    EXPECT_EQ(choose_app(apps, "Desktops")->id, 1u);
    // The result is a pointer, so the id is read within the same expression, while the temporary
    // list still exists.
    EXPECT_EQ(choose_app({{7, "Game", false}}, std::nullopt)->id, 7u);
    EXPECT_EQ(choose_app({}, std::nullopt), nullptr);
}

TEST(SessionChoices, SettingsSaturateAtTheSigned32BitRange) {
    StreamTarget t;
    t.width = 4294967295u;
    // The rate itself fits, but the refresh rate is held in hundredths: 30000000 * 100 is
    // 3000000000, above 2147483647, so only that field is capped.
    t.fps = 30000000;
    t.bitrate_kbps = 3000000000u;
    const auto s = stream_settings_of(t, kH264);
    EXPECT_EQ(s.width, 2147483647);
    // No height was set, so the default applies, independent of the oversized width.
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ(s.fps, 30000000);
    EXPECT_EQ(s.refresh_rate_x100, 2147483647);
    EXPECT_EQ(s.bitrate_kbps, 2147483647);
    EXPECT_EQ(s.packet_size, 1024);
    EXPECT_EQ(s.encryption_flags, 0xFFFFFFFFu);
    EXPECT_TRUE(s.sops);
}

}  // namespace
}  // namespace pelsar::stream
