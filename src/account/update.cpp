/*
 * Finds, downloads and installs a new release of the application. A check stores the release it
 * found in the PendingUpdate and returns a summary for the UI; a download then yields bytes whose
 * signature has been verified; installing writes them to a private folder, reads them back,
 * verifies them again and starts the result. The file is handled through open descriptors from
 * creation to launch, so the steps of install_update depend on their order. With the default
 * target a successful install ends this process.
 */
#include "account/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "account/minisign.h"
#include "account/previous_session.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"

extern char** environ;

namespace pelsar::account {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::update";
constexpr std::string_view kInstallTarget = "pelsar_desktop_lib::update::windows_install";
constexpr auto kProgressSpacing = std::chrono::milliseconds(150);

std::string system_error(int error) {
    return std::strerror(error);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Strings of equal length compare in the same order as the numbers they spell, so 20 digits can be
// tested as text: 18446744073709551615 passes and 18446744073709551616 does not. Shorter strings
// always fit, and an empty one is refused.
bool is_decimal_u64(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return s.size() < 20 || s <= "18446744073709551615";
}

// The folder this user alone may enter: created 0700, and refused when it is a link or another
// user's; a wider mode is narrowed.
tl::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return tl::unexpected("güncelleme dizini açılamadı: " + ec.message());
    const std::string refused = "güncelleme dizininin izinleri ayarlanamadı: ";
    struct stat st {};
    // create_directories is content with something that already exists, so type, owner and mode
    // are checked here. lstat describes a link itself, not its destination, which makes a link
    // fail the directory test.
    if (::lstat(folder.c_str(), &st) != 0) return tl::unexpected(refused + system_error(errno));
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(refused + system_error(ENOTDIR));
    if (st.st_uid != ::getuid()) return tl::unexpected(refused + system_error(EPERM));
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return tl::unexpected(refused + system_error(errno));
    return {};
}

// Clears out earlier installers so the exclusive create in install_update does not meet a file of
// the same name. Subfolders are kept and errors are ignored; a file that could not be removed
// shows up as a failure of that create.
void empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code ignored;
        if (!entry.is_directory(ignored)) std::filesystem::remove(entry.path(), ignored);
    }
}

// In a child before exec: closes every descriptor from 3 up but `a` and `b` (only system calls,
// as after fork in a threaded process), so the installer holds nothing of ours.
void close_all_but(int a, int b) {
    // With descriptors 5 and 9 to keep, the calls close 3 to 4, 6 to 8, and 10 upwards. The
    // conditions skip a range that would be empty, such as the first one when the lower descriptor
    // is 3.
    const unsigned low = static_cast<unsigned>(std::min(a, b));
    const unsigned high = static_cast<unsigned>(std::max(a, b));
    if (low > 3) ::close_range(3, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
}

// Starts the installer from its descriptor, detached; the error of a launch that failed.
std::optional<int> launch(int fd, const std::filesystem::path& path) {
    // The pipe tells the parent whether exec worked. Its write end is close-on-exec, so a
    // successful exec closes it and the parent reads end of file, giving nullopt. A failed exec
    // returns, and the child sends errno through the pipe, which the parent returns after reaping
    // the child.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    UniqueFd report_read(ends[0]);
    UniqueFd report_write(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Without close-on-exec, so an installer that is a script can be read by its interpreter.
        const int exec_fd = ::dup(fd);
        // The report end must stay open as well, or a failed exec could not be reported.
        if (exec_fd >= 0) close_all_but(exec_fd, report_write.get());
        const std::string name = path.string();
        char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("/S"),
                        const_cast<char*>("/UPDATE"), const_cast<char*>("/R"), nullptr};
        // Runs the open file rather than looking the path up again; the path serves just as the
        // program's argument zero.
        if (exec_fd >= 0) ::fexecve(exec_fd, argv, environ);
        const int e = errno;
        (void)::write(report_write.get(), &e, sizeof e);
        ::_exit(127);
    }
    // The parent's own copy has to be closed before reading, otherwise end of file would never
    // arrive after a successful exec.
    report_write.reset();
    int e = 0;
    const ssize_t n = ::read(report_read.get(), &e, sizeof e);
    report_read.reset();
    if (n == static_cast<ssize_t>(sizeof e)) {
        ::waitpid(pid, nullptr, 0);
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::string_view package_kind() {
    return PELSAR_PACKAGE_KIND;
}

// A build without a package kind never checks, whatever the variable says. Otherwise the check
// stays on unless the trimmed variable is exactly "0"; "false", an empty value or invalid UTF-8
// leave it on.
bool update_check_enabled_for(std::string_view kind, const char* variable) {
    if (kind.empty()) return false;
    if (variable && utf8::is_valid(variable) && utf8::trim(variable) == "0") return false;
    return true;
}

bool update_check_enabled() {
    return update_check_enabled_for(package_kind(), std::getenv("PELSAR_UPDATE_CHECK"));
}

// Tries the text as it stands first, then pads a short version with zeros. For "v1.2-beta" the
// core is "1.2" and the suffix "-beta", so "1.2.0-beta" is parsed. More than three parts, or an
// empty part as in "1..2", give nullopt.
std::optional<context::SemVer> parse_version_lenient(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    std::string_view rest = utf8::trim(text);
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    if (auto v = context::parse_semver(rest)) return v;
    const std::size_t cut = rest.find_first_of("-+");
    const std::string_view core = rest.substr(0, cut);
    const std::string_view suffix =
        cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    std::vector<std::string_view> parts;
    std::string_view left = core;
    while (true) {
        const std::size_t dot = left.find('.');
        parts.push_back(left.substr(0, dot));
        if (dot == std::string_view::npos) break;
        left.remove_prefix(dot + 1);
    }
    if (parts.size() > 3) return std::nullopt;
    for (auto p : parts)
        if (!is_decimal_u64(p)) return std::nullopt;
    std::string joined(core);
    for (std::size_t i = parts.size(); i < 3; ++i) joined += ".0";
    joined += suffix;
    return context::parse_semver(joined);
}

// Unreadable versions are treated differently by side: a missing or unreadable minimum forces
// nothing, while an unreadable running version forces the update. With a minimum of "1.5", read as
// 1.5.0, a running 1.4.0 is forced and 1.5.0 is not.
bool is_update_forced(const UpdateRecord& record) {
    if (!record.manifest.is_object()) return false;
    auto it = record.manifest.find("minVersion");
    if (it == record.manifest.end() || !it->is_string()) return false;
    const auto minimum = parse_version_lenient(it->get<std::string>());
    if (!minimum) return false;
    const auto running = parse_version_lenient(record.current_version);
    if (!running) return true;
    return compare_semver(*running, *minimum, true) < 0;
}

std::optional<std::string> updater_pubkey(const json::Value& plugins) {
    if (!plugins.is_object()) return std::nullopt;
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return std::nullopt;
    auto key = updater->find("pubkey");
    if (key == updater->end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

// Trailing slashes are dropped so the join does not double them. The placeholders in double braces
// stay in the text until check_for_update fills them.
std::string release_endpoint(std::string_view api_base) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return std::string(api_base) + "/api/v1/releases/desktop/{{target}}-{{arch}}?channel=stable";
}

// Answers JSON null and clears the pending update when there is nothing newer. A check that fails
// returns earlier and leaves the previous pending update in place.
tl::expected<json::Ordered, std::string> run_update_check(PendingUpdate& pending,
                                                          const UpdaterConfig& config) {
    if (auto invalid = endpoint_error(config.endpoint))
        return tl::unexpected("güncelleme adresi geçersiz: " + *invalid);
    if (!config.endpoint.starts_with("https://"))
        return tl::unexpected(
            std::string("güncelleme adresi kabul edilmedi: the update endpoint "
                        "must use https"));
    auto found = check_for_update(config);
    if (!found) {
        const bool set_up = found.error().stage == CheckFailure::Stage::SetUp;
        return tl::unexpected(
            (set_up ? "güncelleme denetleyicisi kurulamadı: " : "güncelleme denetlenemedi: ") +
            found.error().description);
    }
    if (!*found) {
        pending.replace(std::nullopt);
        return json::Ordered(nullptr);
    }
    const UpdateRecord& record = **found;
    const bool forced = is_update_forced(record);
    json::Ordered info = json::Ordered::object();
    info["version"] = record.version;
    info["currentVersion"] = record.current_version;
    info["notes"] = record.notes ? json::Ordered(*record.notes) : json::Ordered(nullptr);
    info["forced"] = forced;
    log::emit(log::Level::Info, kTarget, "güncelleme bulundu",
              {log::field("version", record.version), log::field("forced", forced)});
    // This move comes last because `record` refers into `found`, and the summary and the log line
    // above still read from it.
    pending.replace(std::move(*found));
    return info;
}

tl::expected<std::string, std::string> download_pending(const UpdateRecord& record,
                                                        const UpdaterConfig& config,
                                                        const ProgressSink& progress) {
    std::uint64_t count = 0;
    // Starting one spacing in the past lets the first chunk report at once. Later reports come at
    // least 150 ms apart, except that reaching a known total is reported immediately, so progress
    // can end at 100%. Without a total, the last chunks may go unreported.
    auto last = std::chrono::steady_clock::now() - kProgressSpacing;
    auto bytes = download_update(
        config, record, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
            count += chunk.size();
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= kProgressSpacing || (total && count >= *total)) {
                last = now;
                if (progress) progress(count, total);
            }
        });
    if (!bytes) return tl::unexpected("güncelleme indirilemedi: " + bytes.error());
    return bytes;
}

InstallTarget default_install_target() {
    InstallTarget t;
    // Without a data directory the folder stays empty, and install_update refuses to go on.
    if (auto dir = platform::local_data_dir()) t.folder = *dir / "updates";
    t.on_started = [] {
        // Has to happen before _exit, which runs neither destructors nor exit handlers that could
        // still remove the marker.
        remove_running_marker();
        ::_exit(0);
    };
    return t;
}

tl::expected<void, std::string> install_update(const UpdateRecord& record, std::string_view bytes,
                                               const std::optional<std::string>& key,
                                               const InstallTarget& target) {
    if (!key) return tl::unexpected(std::string("güncelleme public key'i yapılandırmada yok"));
    if (target.folder.empty()) return tl::unexpected(std::string("LOCALAPPDATA yok"));
    if (auto ok = private_folder(target.folder); !ok) return ok;
    empty_folder(target.folder);

    // Only the strict version the check accepted reaches the file name.
    const auto version = context::parse_semver(record.version);
    if (!version) return tl::unexpected("kurucu yazılamadı: " + system_error(EINVAL));
    const std::filesystem::path path = target.folder / ("Pelsar-" + version->text() + "-installer");

    // Exclusive creation means the file is new and made by this call; anything already at that
    // name, even a link, is an error. The mode gives the owner the execute permission that launch
    // needs.
    UniqueFd writer(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!writer) return tl::unexpected("kurucu yazılamadı: " + system_error(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(writer.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            const int e = errno;
            writer.reset();
            ::unlink(path.c_str());
            return tl::unexpected("kurucu yazılamadı: " + system_error(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The same inode, read-only, before the writer lets go: nothing can swap the file under us,
    // and the kernel runs a file that nobody holds open for writing.
    UniqueFd reader(
        ::open(("/proc/self/fd/" + std::to_string(writer.get())).c_str(), O_RDONLY | O_CLOEXEC));
    // Saved now because closing the writer may overwrite errno.
    const int reopen_error = errno;
    writer.reset();
    if (!reader) {
        ::unlink(path.c_str());
        return tl::unexpected("kurucu yeniden okunamadı: " + system_error(reopen_error));
    }
    std::string back;
    char buf[65536];
    for (off_t at = 0;;) {
        // pread takes its own offset, so the descriptor handed to launch is still positioned at
        // the start of the file.
        const ssize_t n = ::pread(reader.get(), buf, sizeof buf, at);
        if (n < 0) {
            const int e = errno;
            ::unlink(path.c_str());
            return tl::unexpected("kurucu yeniden okunamadı: " + system_error(e));
        }
        if (n == 0) break;
        back.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    if (sha256_hex(back) != sha256_hex(bytes)) {
        ::unlink(path.c_str());
        return tl::unexpected(std::string("kurucu diskte değişti; kurulum reddedildi"));
    }
    // Checked over the bytes read back from disk, not over the argument, so the verdict applies to
    // the file that launch is given.
    if (auto ok = verify_update_signature(back, record.signature, *key); !ok) return ok;
    log::emit(log::Level::Info, kInstallTarget, "kurulum paketi başlatılıyor",
              {log::field("path", path.string())});
    const auto failed = launch(reader.get(), path);
    reader.reset();
    if (failed) {
        ::unlink(path.c_str());
        return tl::unexpected("kurucu başlatılamadı: " + system_error(*failed));
    }
    if (target.on_started) target.on_started();
    return {};
}

tl::expected<void, std::string> PendingUpdate::install(const UpdateRecord& record,
                                                       std::string_view bytes,
                                                       const InstallTarget& target) const {
    // A second install running at the same time would empty the folder while the first is still
    // using it. The key comes from this object, not from the caller.
    std::lock_guard one_at_a_time(install_mutex_);
    return install_update(record, bytes, verify_key_, target);
}

}  // namespace pelsar::account
