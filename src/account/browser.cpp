/*
 * Opens an address by trying commands in turn until one starts. open_in_browser gathers the
 * desktop's settings into a BrowserSources, browser_candidates turns them into an ordered list,
 * and open_with_candidates stops at the first entry that works. A try spawns a child in its own
 * session and polls it briefly: exit code 0 or still running counts as started, and anything else
 * moves on to the next entry. A child left running is handed to GLib, so that path relies on the
 * main loop.
 */
#include "account/browser.h"

#include "account/desktop_entry.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"
#include "platform/process.h"

extern char** environ;

namespace pelsar::account {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::auth";
// Outliving this counts as started. With the 100 ms step a child is polled about nine times; one
// that fails after 250 ms is noticed at roughly 300 ms.
constexpr auto kLiveness = std::chrono::milliseconds(800);
constexpr auto kPollStep = std::chrono::milliseconds(100);

// The Chromium-family handlers that take --app (Edge, Chrome, Chromium, Brave).
constexpr std::string_view kAppModeBrowsers[] = {"microsoft-edge.desktop", "google-chrome.desktop",
                                                 "chromium.desktop", "brave-browser.desktop"};

const char* const kInstallPaths[] = {"/usr/bin/microsoft-edge",   "/opt/microsoft/msedge/msedge",
                                     "/usr/bin/google-chrome",    "/opt/google/chrome/chrome",
                                     "/usr/bin/chromium",         "/usr/bin/firefox",
                                     "/usr/bin/firefox-esr",      "/usr/bin/brave-browser",
                                     "/opt/brave.com/brave/brave"};

// stat follows symbolic links, so a link to a regular file passes, while a folder or a dangling
// link does not.
bool regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty or non-UTF-8 value reads the same as a missing variable.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// The Exec value of a desktop file; none when the file or the key is missing.
std::optional<std::string> desktop_exec(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return desktop_entry_exec(content.str());
}

// Decodes a raw wait status: on Linux 768 (3 * 256) gives "exit status: 3".
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status: " + std::to_string(status);
}

// The environment without the loader variables of this process.
std::vector<char*> child_environment() {
    // The entries borrow environ's strings, so the list holds only while the environment stays
    // unchanged.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("LD_LIBRARY_PATH=") || entry.starts_with("LD_PRELOAD=")) continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

tl::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    // The pointers reach into argv_text, which must outlive the spawn; posix_spawnp does not write
    // through them.
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env = child_environment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    // A browser outlives us: it must not hold a descriptor of ours, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session cuts the child off from our terminal and process group, so a Ctrl+C there does
    // not reach it. It is still our child and has to be reaped.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so rc is read here and not errno.
    if (rc != 0) return tl::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// A child still running after the liveness test is reaped by the main loop when it ends.
void reap_later(pid_t pid) {
    // The callback is empty because the watch itself collects the exit status, which prevents a
    // zombie. Nothing else may wait on this pid afterwards.
    g_child_watch_add(
        pid, [](GPid, gint, gpointer) {}, nullptr);
}

// Success, or the candidate's error text.
tl::expected<void, std::string> try_candidate(const LaunchCandidate& candidate,
                                              std::string_view url) {
    std::vector<std::string> argv = candidate.command;
    // Prefix and address form one argument, as in "--app=ADDRESS". No shell is involved, so
    // characters such as & need no quoting.
    argv.push_back(candidate.app_prefix ? *candidate.app_prefix + std::string(url)
                                        : std::string(url));
    auto pid = spawn_detached(argv);
    if (!pid) return tl::unexpected(pid.error());
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) {
            // An opener may hand the address over and exit at once, so an early 0 is success; a
            // non-zero code or a signal is failure.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return tl::unexpected("çıkış " + exit_text(status));
        }
        if (r < 0) return tl::unexpected(std::string(std::strerror(errno)));
        // Tested after waitpid, so a child that failed during the last sleep is still reported as
        // failed.
        if (std::chrono::steady_clock::now() >= deadline) {
            reap_later(*pid);
            return {};
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace

std::optional<std::filesystem::path> exec_program(std::string_view exec) {
    const auto named = exec_program_text(exec);
    if (!named) return std::nullopt;
    const std::string& program = *named;
    // A name with a slash bypasses PATH, and only its being a regular file is checked, not its
    // execute permission.
    if (program.find('/') != std::string::npos) {
        if (regular_file(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    const auto path = env_text("PATH");
    if (!path) return std::nullopt;
    std::string_view dirs = *path;
    while (true) {
        const std::size_t colon = dirs.find(':');
        // Without a colon substr takes the whole rest, so the last folder is still searched. In
        // "/usr/bin::/bin" the empty middle part is skipped, not read as the current folder.
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / program;
            if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

BrowserSources desktop_browser_sources() {
    BrowserSources s;
    s.default_browser = []() -> std::optional<std::string> {
        auto out = platform::run_hidden_command("xdg-settings", {"get", "default-web-browser"});
        if (!out || !out->success()) return std::nullopt;
        const std::string text = utf8::decode_lossy(out->stdout_text);
        // The trim removes the line end of the command's output, which would otherwise spoil the
        // exact comparison with the known ids.
        const std::string_view id = utf8::trim(text);
        if (id.empty()) return std::nullopt;
        return std::string(id);
    };
    // The user's folder goes in first, so its desktop file wins over a system one with the same
    // id.
    if (auto home = env_text("XDG_DATA_HOME")) {
        s.data_dirs.emplace_back(*home);
    } else if (auto h = platform::home_dir()) {
        s.data_dirs.push_back(*h / ".local" / "share");
    }
    std::string dirs = env_text("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    std::stringstream split(dirs);
    for (std::string dir; std::getline(split, dir, ':');) {
        if (!dir.empty()) s.data_dirs.emplace_back(dir);
    }
    for (const char* p : kInstallPaths) s.install_paths.emplace_back(p);
    return s;
}

std::vector<LaunchCandidate> browser_candidates(const BrowserSources& sources) {
    std::vector<LaunchCandidate> list;
    // Calling an empty std::function would throw, so an unset source counts as no default browser.
    const auto id = sources.default_browser ? sources.default_browser() : std::nullopt;
    if (id) {
        bool app_mode = false;
        for (auto known : kAppModeBrowsers) app_mode = app_mode || *id == known;
        if (app_mode) {
            for (const auto& dir : sources.data_dirs) {
                const auto exec = desktop_exec(dir / "applications" / *id);
                if (!exec) continue;
                if (auto program = exec_program(*exec)) {
                    list.push_back({{program->string(), "--window-size=520,700"}, "--app="});
                }
                // The first folder with an Exec value decides, even if its program is not found; a
                // file without one lets the search go on.
                break;
            }
        }
        // Added only when a default browser is known. For "chromium.desktop" the order is the
        // app-mode command, the opener, then the installed paths; with no default, the installed
        // paths alone.
        list.push_back({{sources.opener}, std::nullopt});
    }
    for (const auto& path : sources.install_paths) {
        if (regular_file(path)) list.push_back({{path.string()}, std::nullopt});
    }
    return list;
}

tl::expected<bool, std::string> open_with_candidates(const std::vector<LaunchCandidate>& list,
                                                     std::string_view url) {
    std::string last_error;
    for (const auto& candidate : list) {
        // Needs a non-empty command; browser_candidates puts a program first in each entry.
        const std::string& opener = candidate.command.front();
        const bool app_mode = candidate.app_prefix.has_value();
        auto started = try_candidate(candidate, url);
        if (started) {
            log::emit(log::Level::Info, kTarget, "tarayıcı açıldı",
                      {log::field("opener", opener), log::field("app_mode", app_mode)});
            return app_mode;
        }
        log::emit(log::Level::Debug, kTarget, "açılamadı",
                  {log::field("opener", opener), log::field("error", started.error())});
        // Holds at least ": " after a failure, so empty below means the list had no entries.
        // Example: "xdg-open: çıkış exit status: 3".
        last_error = opener + ": " + started.error();
    }
    if (!last_error.empty()) return tl::unexpected("tarayıcı açılamadı (" + last_error + ")");
    return tl::unexpected(std::string("tarayıcı bulunamadı"));
}

tl::expected<bool, std::string> open_in_browser(std::string_view url) {
    return open_with_candidates(browser_candidates(desktop_browser_sources()), url);
}

}  // namespace pelsar::account
