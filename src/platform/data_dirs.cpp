/*
 * Resolves per-user folders from the environment, the password database and GLib, returning paths
 * without creating or checking the folders. Each lookup tries its sources in order and gives
 * nullopt when none works. The data folders build on one XDG base, which falls back on the home
 * folder, except where LOCALAPPDATA decides the local one.
 */
#include "platform/data_dirs.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace pelsar::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;  // relative XDG values are to be ignored
    return p;
}

std::optional<std::filesystem::path> xdg_data_home() {
    if (auto p = env_path("XDG_DATA_HOME")) return p;
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto p = env_path("HOME")) return p;
    // Reached when HOME is unset, empty or relative; a missing record or empty field gives
    // nullopt.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
    // A relative value would put the data folder wherever the program was started from.
    if (auto p = env_path("LOCALAPPDATA")) return *p / "Pelsar";
    if (auto base = xdg_data_home()) return *base / "Pelsar";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    if (auto base = xdg_data_home()) return *base / "com.pelsar.desktop";
    return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
    auto home = home_dir();
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr) {
        std::filesystem::path p(dir);
        // A download folder equal to the home folder is passed over for ~/Downloads; normalising
        // makes /home//u match /home/u.
        if (p.is_absolute() && (!home || p.lexically_normal() != home->lexically_normal())) {
            return p;
        }
    }
    if (home) return *home / "Downloads";
    return std::nullopt;
}

}  // namespace pelsar::platform
