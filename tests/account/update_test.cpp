// Updates against a local HTTPS release server (certificate made with openssl at test time),
// with keys and signatures from minisign and a fake installer that records its arguments.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/log_lines.h"
#include "account/minisign.h"
#include "account/update.h"
#include "base/json.h"

// posix_spawn takes the environment explicitly, and POSIX leaves it to the program to declare this
// variable. Passing it on gives the server the same environment as the tests.
extern char** environ;

using namespace pelsar;
using namespace pelsar::account;
using pelsar::account::testing::LogLines;
using pelsar::account::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Url, signature and manifest stay at their defaults, so a test that downloads or installs has to
// fill in what that step reads.
UpdateRecord release(std::string version) {
    UpdateRecord r;
    r.version = std::move(version);
    r.current_version = "0.1.69";
    return r;
}

const std::string kServer =
    std::string(PELSAR_SOURCE_DIR) + "/tools/fake-release-server/release_server.py";

// A file that is missing or cannot be opened reads as an empty string, not as an error. That is
// why the tests first wait for files another process writes.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard alphabet with padding. The updater expects whole minisign files, comment lines
// included, wrapped once more in base64, and this does the wrapping.
std::string base64(std::string_view bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be sign-extended where char is signed, and
        // the table index would run out of range.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                           (unsigned char)bytes[i + 2];
        // The first index needs no mask: three bytes fill 24 bits, so v >> 18 is at most 63.
        out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], k[v & 63]};
    }
    // The loop leaves zero, one or two bytes. One byte gives two characters and two pads: "x" is
    // 0x78, so the indexes are 30 and 0 and the result is "eA==".
    if (bytes.size() - i == 1) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {k[v >> 18], k[v >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        // Two bytes give three characters and one pad: "\xff\xfe" gives the indexes 63, 63 and 56,
        // so "//4=".
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], '='};
    }
    return out;
}

// One release server, key pair and installer for the whole suite.
class Release : public ::testing::Test {
  protected:
    // The order matters: the installer must exist before it is signed, and the certificate and
    // routes are written before the server that is given their paths starts. A failed ASSERT
    // returns at once and leaves the later steps undone.
    static void SetUpTestSuite() {
        dir_ = new TempFolder("pelsar-update");
        const auto d = dir_->path();
        const std::string q = "cd '" + d.string() + "' && ";
        // The client connects to an IP address, so the certificate has to name it as an IP in
        // subjectAltName. Being self-signed, the same file later serves as the client's CA file.
        // -nodes leaves the key without a passphrase, so nothing prompts.
        ASSERT_EQ(std::system((q + "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                                   "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout "
                                   "key.pem -out cert.pem >/dev/null 2>&1")
                                  .c_str()),
                  0);
        // -W makes keys without a password, so signing does not prompt either. The second pair
        // yields signatures that are well formed but belong to a key the updater is not given.
        ASSERT_EQ(std::system((q + "minisign -G -W -p pub -s sec >/dev/null 2>&1 && "
                                   "minisign -G -W -p other.pub -s other.sec >/dev/null 2>&1")
                                  .c_str()),
                  0);
        // The installer notes what its shell holds open, then its arguments.
        std::ofstream(d / "installer")
            << "#!/bin/sh\nls -l /proc/$$/fd/ > \"" << (d / "installer-fds").string()
            << "\"\nfor a in \"$@\"; do echo \"$a\"; done > \"" << (d / "installed").string()
            << "\"\n";
        // Read back from disk so that the string holds exactly the bytes minisign signs next. The
        // temporary stream above has closed the file by now.
        installer_ = read(d / "installer");
        // Three signatures of the same bytes: the prehashed kind with a known trusted comment, the
        // legacy kind (-l), and one by the other key. The trusted comment is text that a later
        // test alters.
        ASSERT_EQ(std::system((q + "minisign -S -s sec -m installer -x hashed.sig -t 'Pelsar "
                                   "0.2.0' >/dev/null 2>&1 && minisign -S -l -s sec -m installer "
                                   "-x legacy.sig >/dev/null 2>&1 && minisign -S -s other.sec -m "
                                   "installer -x other.sig >/dev/null 2>&1")
                                  .c_str()),
                  0);
        std::ofstream(d / "routes.json") << "{}";
        std::vector<std::string> args{"/usr/bin/python3",           kServer,
                                      (d / "cert.pem").string(),    (d / "key.pem").string(),
                                      (d / "routes.json").string(), (d / "requests.log").string(),
                                      (d / "port").string(),        (d / "http-port").string()};
        // These pointers refer into the strings of args, which must stay alive and unchanged until
        // the spawn call returns. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself and 0 on success, so errno is not consulted.
        ASSERT_EQ(posix_spawn(&server_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // Waits at most 100 times 50 ms, about 5 s, for the port file. The addresses below are
        // built from the ports the server writes, so no fixed port is needed.
        for (int i = 0; i < 100 && !std::filesystem::exists(d / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        base_ = "https://127.0.0.1:" + read(d / "port");
        plain_base_ = "http://127.0.0.1:" + read(d / "http-port");
    }
    static void TearDownTestSuite() {
        // server_ stays -1 if set-up ended before the spawn, and kill with -1 would signal every
        // process this user may signal. Waiting after the signal reaps the server before its
        // folder is deleted.
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
        delete dir_;
    }

    static std::filesystem::path file(const char* name) { return dir_->path() / name; }
    static std::string key_text(const char* name = "pub") { return base64(read(file(name))); }
    static std::string signature(const char* name) { return base64(read(file(name))); }
    // Replaces the whole table, so routes of an earlier call are gone. The temporary stream closes
    // at the end of the statement, which puts the complete text on disk before the next request.
    // Keys are paths, values describe the answer.
    static void routes(const json::Value& r) { std::ofstream(file("routes.json")) << r.dump(); }

    // The kind selects the manifest entry: "deb" looks for linux-x86_64-deb before linux-x86_64.
    // The CA file is what makes the self-signed server acceptable to the client.
    UpdaterConfig config(std::string kind = "deb") const {
        UpdaterConfig c;
        c.endpoint = release_endpoint(base_ + "/");
        c.pubkey = key_text();
        c.current_version = "0.1.69";
        c.kind = std::move(kind);
        c.ca_file = file("cert.pem").string();
        return c;
    }
    // A check that finds release 0.2.0 and leaves `url` pending.
    void expect_found(PendingUpdate& pending, const std::string& url) const {
        // The routes must already be set. A failed ASSERT in here leaves just this helper, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        auto info = run_update_check(pending, config());
        ASSERT_TRUE(info) << info.error();
        // Compared as text, so the order of the keys counts too. The manifests used with this
        // helper have no minVersion, hence forced is false.
        EXPECT_EQ(
            info->dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.69","notes":"Yenilikler","forced":false})");
        ASSERT_TRUE(pending.copy());
        EXPECT_EQ(pending.copy()->url, url);
    }
    static json::Value manifest(const std::string& version, const json::Value& platforms) {
        return {{"version", version}, {"notes", "Yenilikler"}, {"platforms", platforms}};
    }
    // The signature file is read when the entry is built, so it must exist by then. The default
    // fits the suite's installer and no other content.
    static json::Value entry(const std::string& path, const char* sig = "hashed.sig") {
        return {{"url", base_ + path}, {"signature", signature(sig)}};
    }

    static inline TempFolder* dir_ = nullptr;
    static inline pid_t server_ = -1;
    static inline std::string base_;
    static inline std::string plain_base_;  // the same routes without TLS
    static inline std::string installer_;
};

// The path as requested after the placeholders are filled in. The query string is logged
// separately and is not part of the route key.
const char* kReleasePath = "/api/v1/releases/desktop/linux-x86_64";

}  // namespace

// One PendingUpdate runs through the whole test, so each step starts from what the previous one
// left: /deb, /bare, /top, then failures, then nothing.
TEST_F(Release, TheCheckAsksForThisPlatformAndFillsThePendingUpdate) {
    PendingUpdate pending;
    routes({{kReleasePath,
             {{"body", manifest("0.2.0", {{"linux-x86_64-deb", entry("/deb")},
                                          {"linux-x86_64", entry("/bare")}})
                           .dump()}}}});
    // The log holds one JSON object per request. Removing it first leaves exactly the next check's
    // line, so the whole file parses as a single value.
    std::filesystem::remove(file("requests.log"));
    ASSERT_NO_FATAL_FAILURE(expect_found(pending, base_ + "/deb"));
    const auto request = json::Value::parse(read(file("requests.log")));
    EXPECT_EQ(request["path"], kReleasePath);
    EXPECT_EQ(request["query"], "channel=stable");
    EXPECT_EQ(request["headers"]["accept"], "application/json");

    // Without the kind's entry the bare key, without platforms the top-level address.
    EXPECT_TRUE(run_update_check(pending, config("rpm")));
    EXPECT_EQ(pending.copy()->url, base_ + "/bare");
    routes({{kReleasePath,
             {{"body",
               json::Value{{"version", "0.3.0"}, {"url", base_ + "/top"}, {"signature", "c2ln"}}
                   .dump()}}}});
    EXPECT_TRUE(run_update_check(pending, config()));
    // The signature in this manifest is four base64 characters, too short for a minisign
    // signature, and the check still succeeds: verification belongs to the download and install
    // steps.
    EXPECT_EQ(pending.copy()->url, base_ + "/top");

    // Failures keep what is pending.
    const struct {
        // The answer served at the release path, with the expected start of the error beside it.
        // The manifest with a duplicate version key counts as invalid, rather than one of the two
        // values winning.
        json::Value route;
        const char* text;
    } failures[] = {
        {{{"body", manifest("0.4.0", {{"windows-x86_64", entry("/w")}}).dump()}},
         "güncelleme denetlenemedi: the release manifest has no entry for linux-x86_64"},
        {{{"body", "{\"version\": \"0.4.0\", \"version\": \"0.5.0\"}"}},
         "güncelleme denetlenemedi: invalid release manifest"},
        {{{"body", "not json"}}, "güncelleme denetlenemedi: invalid release manifest"},
        {{{"status", 404}}, "güncelleme denetlenemedi: the release server answered status 404"},
        {{{"status", 500}}, "güncelleme denetlenemedi: the release server answered status 500"},
        {{{"delay", 6}, {"body", "{}"}}, "güncelleme denetlenemedi: Timeout was reached"},
    };
    // Pending must still point at /top after each round. The route with a delay of 6 s exceeds the
    // check's 5 s limit, so that round alone takes about five seconds.
    for (const auto& f : failures) {
        routes({{kReleasePath, f.route}});
        auto failed = run_update_check(pending, config());
        ASSERT_FALSE(failed) << f.text;
        EXPECT_THAT(failed.error(), StartsWith(f.text));
        EXPECT_EQ(pending.copy()->url, base_ + "/top");
    }

    // No newer release: nothing pending any more.
    routes(
        {{kReleasePath, {{"body", manifest("0.1.69", {{"linux-x86_64", entry("/x")}}).dump()}}}});
    // An offered version equal to the running 0.1.69 is a successful check with a null result,
    // unlike the failures above, and it clears the pending record.
    EXPECT_EQ(run_update_check(pending, config())->dump(), "null");
    EXPECT_FALSE(pending.copy());
    routes({{kReleasePath, {{"status", 204}}}});
    // The previous check already emptied pending, so a record is put back to show that status 204
    // clears it too.
    pending.replace(release("9.9.9"));
    EXPECT_EQ(run_update_check(pending, config())->dump(), "null");
    EXPECT_FALSE(pending.copy());
}

TEST(UpdateRules, ForcedEnabledAndEndpoint) {
    const struct {
        // Compared with the running 0.1.69, not with the offered 0.3.0. "v0.2" reads as 0.2.0 and
        // is higher, so it forces; an equal version does not. A number, a missing value or
        // unreadable text never forces.
        json::Value min;
        bool forced;
    } cases[] = {{"0.1.70", true}, {"0.1.69", false}, {"v0.2", true}, {"0.2.0-beta", true},
                 {12, false},      {nullptr, false},  {"abc", false}};
    for (const auto& c : cases) {
        UpdateRecord r = release("0.3.0");
        r.manifest = json::Value::object();
        // A null case leaves the key out altogether, so it tests a manifest without minVersion
        // rather than one holding JSON null.
        if (!c.min.is_null()) r.manifest["minVersion"] = c.min;
        EXPECT_EQ(is_update_forced(r), c.forced) << c.min.dump();
    }
    // Surrounding spaces and repeated leading v's are dropped and a missing patch number becomes
    // 0.
    EXPECT_EQ(parse_version_lenient(" vv1.2 ")->text(), "1.2.0");
    // Lenient parsing still refuses a leading zero in a number, as semantic versioning does.
    EXPECT_EQ(parse_version_lenient("01.2"), std::nullopt);
    EXPECT_EQ(parse_version_lenient(""), std::nullopt);

    // The override switches the check off when it is "0" after trimming. "00", "false" and an
    // empty value leave it on, the same as no value at all.
    EXPECT_FALSE(update_check_enabled_for("deb", " 0 "));
    EXPECT_TRUE(update_check_enabled_for("deb", "00"));
    EXPECT_TRUE(update_check_enabled_for("deb", "false"));
    EXPECT_TRUE(update_check_enabled_for("deb", ""));
    EXPECT_TRUE(update_check_enabled_for("deb", nullptr));
    EXPECT_FALSE(update_check_enabled_for("", nullptr));  // a source build

    // The endpoint keeps its placeholders until the request is made. However the base ends here,
    // with no slash, one or two, the result has exactly one before "api".
    const std::string want =
        "https://api.example/api/v1/releases/desktop/{{target}}-{{arch}}?channel=stable";
    EXPECT_EQ(release_endpoint("https://api.example"), want);
    EXPECT_EQ(release_endpoint("https://api.example/"), want);
    EXPECT_EQ(release_endpoint("https://api.example//"), want);
    EXPECT_EQ(fill_placeholders(want, "linux", "x86_64"),
              "https://api.example/api/v1/releases/desktop/linux-x86_64?channel=stable");
    // Placeholders are recognised in percent-encoded form as well, %7B for { and %7D for }.
    EXPECT_EQ(fill_placeholders("/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D", "linux", "x86_64"),
              "/linux-x86_64");
}

TEST_F(Release, SignaturesOfBothKindsPassAndChangesFail) {
    // The content goes in as raw bytes, while signature and key are base64 of the whole minisign
    // text.
    EXPECT_TRUE(verify_update_signature(installer_, signature("hashed.sig"), key_text()));
    EXPECT_TRUE(verify_update_signature(installer_, signature("legacy.sig"), key_text()));
    EXPECT_THAT(verify_update_signature(installer_, signature("other.sig"), key_text()).error(),
                StartsWith("imza doğrulanamadı: "));
    EXPECT_THAT(
        verify_update_signature(installer_ + "x", signature("hashed.sig"), key_text()).error(),
        StartsWith("imza doğrulanamadı: "));
    // Just the trusted comment changes here, and the replacement has the same 12 characters. The
    // signature over the file still fits; what fails is minisign's second signature, which covers
    // the comment, so a release cannot be relabelled.
    std::string changed = read(file("hashed.sig"));
    changed.replace(changed.find("Pelsar 0.2.0"), 12, "Pelsar 0.1.0");
    EXPECT_THAT(verify_update_signature(installer_, base64(changed), key_text()).error(),
                StartsWith("imza doğrulanamadı: "));
    // Base64, text encoding, key and signature format each fail with a message of their own, which
    // tells a broken setting from a bad release.
    EXPECT_EQ(verify_update_signature(installer_, "!!!", key_text()).error(), "base64 çözülemedi");
    EXPECT_EQ(verify_update_signature(installer_, base64("\xff\xfe"), key_text()).error(),
              "imza metni utf-8 değil");
    EXPECT_THAT(verify_update_signature(installer_, signature("hashed.sig"), base64("x")).error(),
                StartsWith("public key okunamadı: "));
    // A comment line with nothing after it is valid base64 and valid text, so the failure comes
    // from reading the signature format.
    EXPECT_THAT(
        verify_update_signature(installer_, base64("untrusted comment: x\n"), key_text()).error(),
        StartsWith("imza okunamadı: "));
    // Line breaks and spaces inside the base64 are skipped: "aGVs" gives "hel" and "bG8=" gives
    // "lo".
    EXPECT_EQ(decode_signature_text("aGVs\n bG8=").value(), "hello");
    // With "=" skipped, six characters remain, 36 bits: four whole bytes 68 69 1a 1a, and the last
    // four bits are dropped.
    EXPECT_EQ(decode_signature_text("aGk=aGk").value(), "hi\x1a\x1a");  // "=" is skipped anywhere
    // Each byte gives two digits, so 0x01 keeps its leading zero and 0xab is not sign-extended.
    EXPECT_EQ(hex_lower("\x01\xab"), "01ab");
}

TEST_F(Release, DownloadReportsProgressAndInstallsTheCheckedFile) {
    // A large body in slow small chunks: progress at most every 150 ms, the last one at the total.
    std::string big = installer_ + std::string(60000, '#') + "\n";
    std::ofstream(file("big")) << big;
    // The larger body needs a signature of its own, because download_pending verifies the bytes
    // before it returns them.
    ASSERT_EQ(std::system(("cd '" + dir_->path().string() +
                           "' && minisign -S -s sec -m big -x big.sig >/dev/null 2>&1")
                              .c_str()),
              0);
    // "chunk" and "pause" slow the body down, "no_length" leaves out its announced size, and
    // "stall_after" stops sending after that many bytes.
    routes({{"/big", {{"file", file("big").string()}, {"chunk", 4000}, {"pause", 0.05}}},
            {"/nolength", {{"file", file("big").string()}, {"no_length", true}}},
            {"/stall", {{"file", file("big").string()}, {"chunk", 2000}, {"stall_after", 4000}}},
            {"/missing", {{"status", 404}}},
            {"/busy", {{"status", 503}}}});
    UpdateRecord record = release("0.2.0");
    record.url = base_ + "/big";
    record.signature = signature("big.sig");
    // Each report is the number of bytes so far and the total, which is empty when the server does
    // not announce one.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> events;
    const auto began = std::chrono::steady_clock::now();
    auto bytes = download_pending(
        record, config(),
        [&](std::uint64_t d, std::optional<std::uint64_t> t) { events.emplace_back(d, t); });
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, big);
    // Guards the other side of the throttle: there must be reports between the first and the last.
    ASSERT_GE(events.size(), 3u);
    EXPECT_LE(events.front().first, 4000u);  // the first chunk is reported
    EXPECT_EQ(events.back(),
              std::make_pair(std::uint64_t{big.size()}, std::optional<std::uint64_t>(big.size())));
    // Reports 150 ms apart fit the download's time at most this often, plus the last one at the
    // total. Counted over the whole call, so a callback run late cannot make them look closer.
    // Unthrottled, the 16 chunks would give 16 reports in about 0.8 s.
    EXPECT_LE(events.size(), static_cast<std::size_t>(took / std::chrono::milliseconds(150)) + 2)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    events.clear();
    record.url = base_ + "/nolength";
    ASSERT_TRUE(download_pending(
        record, config(),
        [&](std::uint64_t d, std::optional<std::uint64_t> t) { events.emplace_back(d, t); }));
    // The total stays unknown even in the final report; it is not filled in from the bytes
    // received.
    EXPECT_EQ(events.back().second, std::nullopt);

    // The body stops at 4000 of more than 60000 bytes. Two seconds without data are set as the
    // limit to keep the test short.
    auto stalled_config = config();
    stalled_config.stall_time = std::chrono::seconds(2);
    record.url = base_ + "/stall";
    EXPECT_THAT(download_pending(record, stalled_config, {}).error(),
                StartsWith("güncelleme indirilemedi: "));
    for (const auto& [path, text] :
         {std::pair{"/missing", "404 Not Found"}, std::pair{"/busy", "503 Service Unavailable"}}) {
        record.url = base_ + path;
        EXPECT_EQ(
            download_pending(record, config(), {}).error(),
            std::string("güncelleme indirilemedi: Download request failed with status: ") + text);
    }
    record.url = base_ + "/big";
    // The transfer itself succeeds here. Verification then fails, and the caller gets an error
    // with both prefixes instead of the bytes.
    record.signature = signature("hashed.sig");  // the signature of another file
    EXPECT_THAT(download_pending(record, config(), {}).error(),
                StartsWith("güncelleme indirilemedi: imza doğrulanamadı: "));

    // The install step: a private folder, the exact bytes, the arguments, then the end.
    LogLines log("info");
    const auto folder = dir_->path() / "updates";
    std::filesystem::create_directories(folder);
    // A file from an earlier update, to show that installing clears the folder and does not just
    // add to it.
    std::ofstream(folder / "left-over") << "x";
    int started = 0;
    // The callback runs once the installer has started. Here it counts, so the test process lives
    // on; the default target ends the process instead.
    InstallTarget target{folder, [&] { ++started; }};
    UpdateRecord installable = release("0.2.0");
    installable.signature = signature("hashed.sig");
    // A descriptor of ours without close-on-exec (a library's, say) stays out of the installer.
    const int stray = ::open(file("cert.pem").c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    auto installed = install_update(installable, installer_, key_text(), target);
    ::close(stray);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(started, 1);
    // The installer is a process of its own and may still be running when install_update returns,
    // so its output is awaited for up to 50 times 50 ms, or 2.5 s.
    for (int i = 0; i < 50 && !std::filesystem::exists(file("installed")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(file("installed")), "/S\n/UPDATE\n/R\n");
    // The shell keeps its script open, so the script must show up in the listing. This also proves
    // the listing was written, without which the next check would pass on an empty file.
    EXPECT_THAT(read(file("installer-fds")), HasSubstr("Pelsar-0.2.0-installer"));
    EXPECT_THAT(read(file("installer-fds")), ::testing::Not(HasSubstr("cert.pem")));
    EXPECT_FALSE(std::filesystem::exists(folder / "left-over"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the permission bits alone. The folder existed before with default
    // permissions, so installing has to tighten it to owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read(folder / "Pelsar-0.2.0-installer"), installer_);
    EXPECT_THAT(log.text(), HasSubstr("kurulum paketi başlatılıyor path=" +
                                      (folder / "Pelsar-0.2.0-installer").string()));

    // Bad signatures and keys are refused before anything runs.
    std::filesystem::remove(file("installed"));
    // install_update verifies for itself and does not rely on the download having done so.
    installable.signature = signature("other.sig");
    EXPECT_THAT(install_update(installable, installer_, key_text(), target).error(),
                StartsWith("imza doğrulanamadı: "));
    EXPECT_EQ(install_update(installable, installer_, std::nullopt, target).error(),
              "güncelleme public key'i yapılandırmada yok");
    // Neither refusal reached the callback, so the count is still that of the first install.
    EXPECT_EQ(started, 1);

    // Two installs of the pending update at once: one after the other, each with its whole file.
    installable.signature = signature("hashed.sig");
    // Both threads write and start the same path and increment a plain int. This holds because
    // install lets one caller through at a time, callback included; overlapping installs could
    // damage the file or lose a count.
    const PendingUpdate pending(key_text());
    std::thread a([&] { EXPECT_TRUE(pending.install(installable, installer_, target)); });
    std::thread b([&] { EXPECT_TRUE(pending.install(installable, installer_, target)); });
    a.join();
    b.join();
    // One install from before plus two from the threads.
    EXPECT_EQ(started, 3);
    EXPECT_EQ(read(folder / "Pelsar-0.2.0-installer"), installer_);
}

TEST_F(Release, AnInstallerThatCannotStartIsRemoved) {
    const auto folder = dir_->path() / "updates-broken";
    // Neither a #! line nor an executable format, so the kernel refuses to run it. It is properly
    // signed below, which leaves the start as the one step that can fail.
    std::string not_runnable = "not a program";
    std::ofstream(file("broken")) << not_runnable;
    ASSERT_EQ(std::system(("cd '" + dir_->path().string() +
                           "' && minisign -S -s sec -m broken -x broken.sig >/dev/null 2>&1")
                              .c_str()),
              0);
    UpdateRecord record = release("0.2.0");
    record.signature = signature("broken.sig");
    auto failed = install_update(record, not_runnable, key_text(), {folder, [] {}});
    // The error of the failed exec gets back to the caller as a message, not as an installer that
    // silently never ran.
    EXPECT_EQ(failed.error(), "kurucu başlatılamadı: Exec format error");
    EXPECT_FALSE(std::filesystem::exists(folder / "Pelsar-0.2.0-installer"));
}

TEST_F(Release, AStartedInstallerEndsTheProcessWithoutItsRunningMarker) {
    const auto local = dir_->path() / "local";
    const auto marker = local / "Pelsar" / "running";
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << "{}";
    std::filesystem::remove(file("installed"));
    UpdateRecord record = release("0.2.0");
    record.signature = signature("hashed.sig");
    // Read before the fork, so the child has nothing to prepare beyond its environment.
    const std::string key = key_text();
    // The default target ends the calling process, which would take the test runner with it. The
    // changed LOCALAPPDATA also stays within the child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("LOCALAPPDATA", local.c_str(), 1);
        // A return means the process was not ended: exit code 3 if install_update reported
        // success, 4 if it reported an error. The parent expects 0.
        auto failed = install_update(record, installer_, key, default_install_target());
        ::_exit(failed ? 3 : 4);  // never reached when the installer started
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is meaningful only after a normal exit, so a child killed by a signal has to
    // be ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The installer outlives the process that started it, so the child's exit does not mean its
    // output is there yet.
    for (int i = 0; i < 50 && !std::filesystem::exists(file("installed")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(file("installed")), "/S\n/UPDATE\n/R\n");
    EXPECT_TRUE(std::filesystem::exists(local / "Pelsar" / "updates" / "Pelsar-0.2.0-installer"));
}

TEST_F(Release, RedirectsAreFollowedToHttpsOnly) {
    const json::Value to_manifest{{"status", 302}, {"location", base_ + "/manifest"}};
    const json::Value to_installer{{"status", 307}, {"location", base_ + "/installer"}};
    const json::Value manifest_route{
        {"body", manifest("0.2.0", {{"linux-x86_64", entry("/hop")}}).dump()}};
    const json::Value installer_route{{"file", file("installer").string()}};
    routes({{kReleasePath, to_manifest},
            {"/manifest", manifest_route},
            {"/hop", to_installer},
            {"/installer", installer_route}});
    std::filesystem::remove(file("requests.log"));
    PendingUpdate pending;
    // The pending record keeps the address from the manifest, /hop, not the one it redirects to;
    // that redirect is followed at download time.
    ASSERT_NO_FATAL_FAILURE(expect_found(pending, base_ + "/hop"));
    auto bytes = download_pending(*pending.copy(), config(), {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, installer_);
    // Reads the log afresh at each call and reduces each line to scheme, path and Accept header,
    // in order of arrival.
    auto requested = [&] {
        std::vector<std::string> seen;
        std::istringstream lines(read(file("requests.log")));
        for (std::string line; std::getline(lines, line);) {
            const auto r = json::Value::parse(line);
            seen.push_back(r["scheme"].get<std::string>() + " " + r["path"].get<std::string>() +
                           " " + r["headers"]["accept"].get<std::string>());
        }
        return seen;
    };
    // Each redirect is a request of its own, and the Accept header of the check or the download is
    // carried along.
    EXPECT_THAT(requested(),
                ::testing::ElementsAre(std::string("https ") + kReleasePath + " application/json",
                                       "https /manifest application/json",
                                       "https /hop application/octet-stream",
                                       "https /installer application/octet-stream"));

    // To plain http neither the check nor the download goes; nothing reaches the http side.
    std::filesystem::remove(file("requests.log"));
    // The redirect targets exist and would be answered over plain http, so a failure can only come
    // from refusing the scheme.
    routes({{kReleasePath, {{"status", 302}, {"location", plain_base_ + "/manifest"}}},
            {"/manifest", manifest_route},
            {"/hop", {{"status", 307}, {"location", plain_base_ + "/installer"}}},
            {"/installer", installer_route}});
    auto refused = run_update_check(pending, config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "güncelleme denetlenemedi: Unsupported protocol");
    EXPECT_EQ(pending.copy()->url, base_ + "/hop");  // what was pending stays
    auto not_downloaded = download_pending(*pending.copy(), config(), {});
    ASSERT_FALSE(not_downloaded);
    EXPECT_EQ(not_downloaded.error(), "güncelleme indirilemedi: Unsupported protocol");
    // The log would show the scheme "http" for a request on the plain side. Just the two first
    // hops appear.
    EXPECT_THAT(requested(),
                ::testing::ElementsAre(std::string("https ") + kReleasePath + " application/json",
                                       "https /hop application/octet-stream"));

    // A redirect loop ends at curl's limit with its own text, not the last 3xx.
    routes({{"/loop", {{"status", 302}, {"location", base_ + "/loop"}}}});
    // A copy of the pending record with another address; the loop ends before its signature
    // matters.
    UpdateRecord looping = *pending.copy();
    looping.url = base_ + "/loop";
    EXPECT_EQ(download_pending(looping, config(), {}).error(),
              "güncelleme indirilemedi: Number of redirects hit maximum amount");
}

TEST_F(Release, ADownloadLongerThanTheCheckLimitCompletes) {
    // About 6 s of a body that keeps moving: the 5 s limit is the check's alone.
    routes({{"/slow", {{"file", file("installer").string()}, {"chunk", 8}, {"pause", 0.5}}}});
    // Eight bytes per half second means the installer must be longer than about 80 bytes to
    // outlast 5 s, so keep that in mind when shortening its script.
    UpdateRecord record = release("0.2.0");
    record.url = base_ + "/slow";
    record.signature = signature("hashed.sig");
    const auto start = std::chrono::steady_clock::now();
    auto bytes = download_pending(record, config(), {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, installer_);
    // If the download were quicker than the check's limit, its success would prove nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Release, TheManifestAndTheInstallerAreBounded) {
    // A manifest of exactly 1 MiB is read; one byte more is not, announced or not.
    std::string manifest_text = manifest("0.2.0", {{"linux-x86_64", entry("/installer")}}).dump();
    // Pads with spaces, which JSON allows after a value, so the size reaches the limit exactly and
    // the content stays the same.
    manifest_text.resize(kManifestLimit, ' ');
    std::ofstream(file("manifest-full")) << manifest_text;
    // Still valid JSON, so the one extra byte is the sole reason to refuse it.
    std::ofstream(file("manifest-over")) << manifest_text << ' ';
    routes({{kReleasePath, {{"file", file("manifest-full").string()}}}});
    PendingUpdate pending;
    ASSERT_NO_FATAL_FAILURE(expect_found(pending, base_ + "/installer"));
    // With an announced length the size is known up front; without one it shows only while the
    // body is being read. Both have to end in the same error.
    for (const bool announced : {true, false}) {
        routes({{kReleasePath,
                 {{"file", file("manifest-over").string()}, {"no_length", !announced}}}});
        EXPECT_EQ(run_update_check(pending, config()).error(),
                  "güncelleme denetlenemedi: the response is larger than 1048576 bytes")
            << announced;
        EXPECT_EQ(pending.copy()->url, base_ + "/installer");
    }

    // The installer: up to its limit, never past it.
    UpdateRecord record = release("0.2.0");
    record.signature = signature("hashed.sig");
    auto bounded = config();
    // A limit equal to the size must pass, and one byte less must fail.
    bounded.installer_limit = installer_.size();
    for (const bool announced : {true, false}) {
        routes({{"/installer", {{"file", file("installer").string()}, {"no_length", !announced}}}});
        record.url = base_ + "/installer";
        // value_or turns a failed download into a plain mismatch instead of reading a result that
        // has no value.
        EXPECT_EQ(download_pending(record, bounded, {}).value_or("failed"), installer_);
        bounded.installer_limit = installer_.size() - 1;
        EXPECT_EQ(download_pending(record, bounded, {}).error(),
                  "güncelleme indirilemedi: the response is larger than " +
                      std::to_string(installer_.size() - 1) + " bytes")
            << announced;
        // Put back for the second round, which again starts with the download that must succeed.
        bounded.installer_limit = installer_.size();
    }
    // 256 shifted left by 20 is 268435456 bytes, 256 MiB.
    EXPECT_EQ(UpdaterConfig().installer_limit, 256u << 20);
}

TEST_F(Release, AnUnreadableAddressAndAFailedSetUpSendNothing) {
    // An empty endpoint means the working one from config() stays, so that in the last case the
    // version alone is wrong.
    const struct {
        std::string endpoint;
        std::string version;
        const char* text;
    } cases[] = {
        {"https://exa mple/api", "0.1.69", "güncelleme adresi geçersiz: Bad hostname"},
        {"https://[::1/api", "0.1.69", "güncelleme adresi geçersiz: Bad IPv6 address"},
        {"adres değil", "0.1.69", "güncelleme adresi geçersiz: Bad scheme"},
        {"http://127.0.0.1/api", "0.1.69",
         "güncelleme adresi kabul edilmedi: the update endpoint must use https"},
        {"", "bozuk",
         "güncelleme denetleyicisi kurulamadı: the running version is not a semantic version: "
         "bozuk"},
    };
    std::filesystem::remove(file("requests.log"));
    PendingUpdate pending;
    // Gives the failing set-ups something they could wrongly clear.
    pending.replace(release("0.2.0"));
    for (const auto& c : cases) {
        auto wrong = config();
        if (!c.endpoint.empty()) wrong.endpoint = c.endpoint;
        wrong.current_version = c.version;
        auto failed = run_update_check(pending, wrong);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error(), c.text);
        EXPECT_TRUE(pending.copy());
    }
    // The server creates the log again at the next request, so its absence shows that not one was
    // sent.
    EXPECT_FALSE(std::filesystem::exists(file("requests.log")));
}
