// The per-user data folders.
#pragma once

#include <filesystem>
#include <optional>

namespace pelsar::platform {

// The program's local data folder (log, report queue, install id, running marker, updates):
// $LOCALAPPDATA/Pelsar when LOCALAPPDATA is an absolute path, else
// ${XDG_DATA_HOME:-~/.local/share}/Pelsar; none when neither can be resolved.
std::optional<std::filesystem::path> local_data_dir();

// The application data folder of the identifier com.pelsar.desktop (session fallback file,
// stream identity and host records): ${XDG_DATA_HOME:-~/.local/share}/com.pelsar.desktop.
std::optional<std::filesystem::path> app_data_dir();

// Where finished downloads go: the XDG download folder, else ~/Downloads; never the home folder.
std::optional<std::filesystem::path> downloads_dir();

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();

}  // namespace pelsar::platform
