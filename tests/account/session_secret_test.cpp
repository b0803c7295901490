// The session secret against a scripted store (precedence and failures), the private fallback
// file, and the real Secret Service of gnome-keyring on a private session bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "account/log_lines.h"
#include "account/session_secret.h"
#include "gui/x_session.h"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to hand the
// environment on to the keyring daemon.
extern char** environ;

using namespace pelsar;
using namespace pelsar::account;
using pelsar::account::testing::LogLines;
using pelsar::account::testing::TempFolder;
using ::testing::HasSubstr;

// Scripts name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// What the scripted store holds and how it misbehaves. An empty error text means that operation
// does not fail. No value means a missing entry, which is different from an entry holding an empty
// string.
struct Script {
    bool available = true;
    std::optional<std::string> value;
    std::string read_error, write_error, remove_error;
    bool keeps_value = false;  // deletion "succeeds" but the value stays
};

// A store in memory that follows its script. Every entry it hands out works on the same script, so
// a value written through one entry is seen by the next and by the test through script(). An entry
// must not outlive its store.
class ScriptedStore final : public SessionStore {
  public:
    explicit ScriptedStore(Script s) : s_(std::move(s)) {}
    Script& script() { return s_; }
    tl::expected<std::unique_ptr<SessionEntry>, std::string> entry() override {
        // Fails before an entry exists, so a value set in the script cannot be reached.
        if (!s_.available) return tl::unexpected(std::string("no default store"));
        return std::unique_ptr<SessionEntry>(std::make_unique<Entry>(s_));
    }

  private:
    struct Entry final : SessionEntry {
        explicit Entry(Script& script) : s(script) {}
        tl::expected<std::string, Error> read() override {
            // A scripted failure is checked before the value, so it wins even when one is present.
            // The flag is false for such failures and true for a missing entry; the tests expect a
            // warning only for the former.
            if (!s.read_error.empty()) return tl::unexpected(Error{false, s.read_error});
            if (!s.value) return tl::unexpected(Error{true, "no entry"});
            return *s.value;
        }
        tl::expected<void, Error> write(std::string_view v) override {
            if (!s.write_error.empty()) return tl::unexpected(Error{false, s.write_error});
            s.value = std::string(v);
            return {};
        }
        tl::expected<void, Error> remove() override {
            if (!s.remove_error.empty()) return tl::unexpected(Error{false, s.remove_error});
            if (!s.value) return tl::unexpected(Error{true, "no entry"});
            // With keeps_value set, the call reports success and changes nothing, which a caller
            // can notice only by looking at the entry again.
            if (!s.keeps_value) s.value.reset();
            return {};
        }
        // Refers to the script inside the store, not to a copy.
        Script& s;
    };
    Script s_;
};

// Returns the exact bytes, without any conversion of line ends. A file that cannot be opened gives
// an empty string.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SessionSecret : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        root_ = folder_.path();
        // The folders on this path are only named here, not created, so a first write has to make
        // them itself.
        file_ = root_ / "data" / "com.pelsar.desktop" / "session.json";
    }
    // Puts a file in place as an earlier run would have left it, making its folders where needed
    // and replacing any older content.
    void put_file(const std::string& bytes) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    TempFolder folder_{"pelsar-session"};
    std::filesystem::path root_, file_;
    LogLines log_;
};

}  // namespace

// An empty store value counts as none and the file is tried. File content comes back untouched,
// outer spaces and newline included, unless it is only white space or not valid UTF-8. An
// unavailable store is passed over silently, while a failed read is logged before the file is
// used.
TEST_F(SessionSecret, ReadPrefersANonEmptyStoreValueThenTheFile) {
    struct Case {
        Script store;
        std::optional<std::string> file;
        std::optional<std::string> expected;
        const char* warning;
    };
    const Case cases[] = {
        {{.value = "from-store"}, "from-file", "from-store", nullptr},
        {{.value = ""}, "from-file", "from-file", nullptr},
        {{}, " lead and newline\n", " lead and newline\n", nullptr},
        {{}, "  \n\t\n", std::nullopt, nullptr},
        {{}, "\xff\xfe not text", std::nullopt, nullptr},
        {{}, std::nullopt, std::nullopt, nullptr},
        {{.available = false, .value = "unused"}, "from-file", "from-file", nullptr},
        {{.read_error = "locked"},
         "from-file",
         "from-file",
         " WARN pelsar_desktop_lib::session: oturum sır deposundan okunamadı error=locked\n"},
    };
    for (const auto& c : cases) {
        log_.clear();
        // Clears what the previous case left; on the first round there is no file yet, and remove
        // then just returns false.
        std::filesystem::remove(file_);
        if (c.file) put_file(*c.file);
        ScriptedStore store(c.store);
        EXPECT_EQ(read_session_secret(store, file_), c.expected);
        // A null warning demands an empty log, so an unexpected message fails the case too.
        EXPECT_EQ(log_.text(), c.warning ? c.warning : "");
    }
    // Without a value and without a file path there is nowhere left to look, and that is not an
    // error.
    ScriptedStore none({});
    EXPECT_EQ(read_session_secret(none, std::nullopt), std::nullopt);
}

TEST_F(SessionSecret, WriteGoesToTheStoreAndRemovesTheFileElseWritesAPrivateFile) {
    // The store refuses: one warning, the value in a 0600 file in a 0700 folder, exact bytes.
    ScriptedStore refusing({.write_error = "denied"});
    const std::string value = " çok gizli değer\n";
    ASSERT_TRUE(write_session_secret(refusing, file_, value));
    EXPECT_EQ(read(file_), value);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(log_.text(),
              " WARN pelsar_desktop_lib::session: oturum sır deposuna yazılamadı; dosyaya "
              "düşülüyor error=denied\n");
    // "gizli" is a word from the value itself: the warning may give the reason but must not reveal
    // the secret.
    EXPECT_THAT(log_.text(), Not(HasSubstr("gizli")));

    // The store takes it: the file goes.
    log_.clear();
    // The file from the refused write above is still there, so this successful store write has
    // something to remove.
    ScriptedStore store({});
    ASSERT_TRUE(write_session_secret(store, file_, "{\"token\":\"t\"}"));
    EXPECT_EQ(store.script().value, "{\"token\":\"t\"}");
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(log_.text(), "");

    // An existing file is replaced whole.
    put_file("an older and longer value");
    ASSERT_TRUE(write_session_secret(refusing, file_, "x"));
    EXPECT_EQ(read(file_), "x");

    // The store refuses and there is no path to fall back to, so the write as a whole fails.
    EXPECT_EQ(write_session_secret(refusing, std::nullopt, "x").error(),
              "uygulama veri dizini yok");
    std::filesystem::create_directories(root_ / "ro");
    // A regular file stands where a folder is needed. Creating the folder then fails whatever
    // rights the user has, which would not hold for a permission bit when the tests run as root.
    std::ofstream(root_ / "ro" / "file") << "";
    EXPECT_THAT(write_session_secret(refusing, root_ / "ro" / "file" / "session.json", "x").error(),
                HasSubstr("veri dizini açılamadı: "));
}

TEST_F(SessionSecret, ClearEmptiesBothAndFailsWhenAValueStays) {
    ScriptedStore store({.value = "v"});
    put_file("v");
    EXPECT_TRUE(clear_session_secret(store, file_));
    EXPECT_FALSE(store.script().value);
    EXPECT_FALSE(std::filesystem::exists(file_));
    // Nothing stored anywhere: quiet success.
    log_.clear();
    EXPECT_TRUE(clear_session_secret(store, file_));
    EXPECT_EQ(log_.text(), "");

    // The store claims success but the value stays, so the clear has to check the result instead
    // of relying on the return value.
    ScriptedStore keeping({.value = "v", .keeps_value = true});
    EXPECT_EQ(clear_session_secret(keeping, file_).error(), "oturum silinemedi");
    // An openly refused removal gives the caller the same error, and the store's own reason goes
    // to the log.
    ScriptedStore refusing({.value = "v", .remove_error = "busy"});
    EXPECT_EQ(clear_session_secret(refusing, file_).error(), "oturum silinemedi");
    EXPECT_THAT(log_.text(), HasSubstr(" WARN pelsar_desktop_lib::session: oturum sır deposundan "
                                       "silinemedi error=busy\n"));
}

namespace {

// Counts the Secret Service sessions this process opens on its session bus connection (the
// shared one, which libsecret uses too).
std::atomic<int> g_opened_sessions{0};

// GDBus runs filters on its worker thread, which is why the counter is atomic. Only outgoing calls
// count, so each request is seen once.
GDBusMessage* count_open_session(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer) {
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "OpenSession") == 0) {
        ++g_opened_sessions;
    }
    // Handing the message back lets it go on its way; returning null would drop it.
    return message;
}

}  // namespace

TEST(SessionSecretService, StoresTheValueByteForByteInGnomeKeyringOverOneSession) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // Installed before the store is first used here, so that the opening of its session is counted
    // as well.
    const guint filter = g_dbus_connection_add_filter(bus, count_open_session, nullptr, nullptr);
    // The recipe for a keyring without a display: a login password on standard input, then the
    // secrets component.
    ASSERT_EQ(std::system("echo -n test | gnome-keyring-daemon --login >/dev/null 2>&1 && "
                          "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1"),
              0);
    const auto file = x.home() / "session.json";
    // An old fallback file, to show that a successful store write removes it.
    std::ofstream(file) << "stale";
    const std::string value = "{\"oturum\":\"değer ✓\"}\n";
    ASSERT_TRUE(write_session_secret(secret_service_store(), file, value));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Looks the value up from another program by its attributes, so the check does not depend on
    // the code under test reading its own writing.
    std::FILE* pipe =
        ::popen("secret-tool lookup service com.pelsar.desktop username renter-session", "r");
    ASSERT_NE(pipe, nullptr);
    std::string looked_up;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) looked_up.append(buf, n);
    ::pclose(pipe);
    EXPECT_EQ(looked_up, value);
    EXPECT_EQ(read_session_secret(secret_service_store(), file), value);
    EXPECT_TRUE(clear_session_secret(secret_service_store(), file));
    // Needs both places empty: a leftover in either the keyring or the file would be returned
    // here.
    EXPECT_EQ(read_session_secret(secret_service_store(), file), std::nullopt);
    // The probe's session serves every later call: a second key exchange would hold up the
    // page's first read at start-up.
    EXPECT_EQ(g_opened_sessions.load(), 1);
    // A filter call may still be running on the worker thread at this moment; it touches only the
    // global counter, so nothing it uses goes away.
    g_dbus_connection_remove_filter(bus, filter);
    g_object_unref(bus);
    // The daemon leaves with the session bus that XSession ends.
}

TEST(SessionSecretService, ALockedKeyringIsNeverUnlockedThroughAPrompt) {
    pelsar::testing::XSession x;  // with a display, gnome-keyring would ask through a prompt
    ASSERT_TRUE(x.ok()) << x.error();
    // A login keyring unlocked from standard input, as on a desktop after logging in.
    int password[2];
    // Close-on-exec keeps the daemon from inheriting the write end. With its own copy open it
    // would never see the end of its input.
    ASSERT_EQ(::pipe2(password, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 0 does not carry the close-on-exec flag, so the daemon keeps it
    // as standard input.
    posix_spawn_file_actions_adddup2(&actions, password[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"),
                    nullptr};
    pid_t keyring = -1;
    ASSERT_EQ(::posix_spawnp(&keyring, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(password[0]);
    // The four bytes go without a newline, which would otherwise be part of the input; closing the
    // write end afterwards marks the end.
    ASSERT_EQ(::write(password[1], "test", 4), 4);
    ::close(password[1]);
    // The spawn returns before the daemon is ready, so wait up to 15 seconds for its name to
    // appear on the bus.
    ASSERT_EQ(std::system("gdbus wait --session --timeout 15 org.freedesktop.secrets"), 0);
    SessionStore& store = secret_service_store();
    const auto file = x.home() / "session.json";
    // Stored while the keyring is open, so the later read meets a locked entry and not a missing
    // one. The absent file shows that the value really went to the keyring.
    ASSERT_TRUE(write_session_secret(store, file, "oturum"));
    ASSERT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                          "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);

    // Unlocking would wait on a prompt that nobody answers: the store is not asked to, the read
    // and the write fail at once (the write falls back to the file) and say so.
    LogLines log("warn");
    // Runs on another thread so that a call stuck on a prompt can be noticed from here.
    auto done = std::async(std::launch::async, [&] {
        auto read = read_session_secret(store, file);
        auto written = write_session_secret(store, file, "yeni");
        return std::pair{read, written.has_value()};
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the session secret still waits on the keyring";
        ::kill(keyring, SIGTERM);
        // Returning normally would hang: the future from std::async waits for its thread when
        // destroyed. Leaving at once skips the destructors, which is why the daemon is stopped
        // first.
        std::_Exit(1);
    }
    const auto [read, written] = done.get();
    // The locked value is not returned, and at this point there is no fallback file yet.
    EXPECT_EQ(read, std::nullopt);
    EXPECT_TRUE(written);
    // The keyring is still locked, so this value comes from the file that the write above fell
    // back to.
    EXPECT_EQ(read_session_secret(store, file), "yeni");
    EXPECT_THAT(log.text(), HasSubstr(" WARN pelsar_desktop_lib::session: oturum sır deposundan "
                                      "okunamadı error=kayıt kilitli\n"));
    EXPECT_THAT(log.text(), HasSubstr(" WARN pelsar_desktop_lib::session: oturum sır deposuna "
                                      "yazılamadı; dosyaya düşülüyor error=varsayılan koleksiyon "
                                      "kilitli\n"));
    ::kill(keyring, SIGTERM);
    ::waitpid(keyring, nullptr, 0);
}
