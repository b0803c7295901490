// Opening one address in a browser: the default browser as a small app-mode window when it is
// of the Chromium family, else the desktop's opener, else a browser from a well-known install
// path. Blocking (up to about 0.8 s per candidate tried): callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::account {

struct LaunchCandidate {
    std::vector<std::string> command;       // program first, then its fixed arguments
    std::optional<std::string> app_prefix;  // put right before the address when present
};

// Where the candidates come from; the real one reads the desktop, tests give their own.
struct BrowserSources {
    // The default browser's desktop file id ("chromium.desktop"); none when unknown.
    std::function<std::optional<std::string>()> default_browser;
    // Folders holding applications/<id> files, in lookup order.
    std::vector<std::filesystem::path> data_dirs;
    std::string opener = "xdg-open";
    std::vector<std::filesystem::path> install_paths;
};

BrowserSources desktop_browser_sources();

// The program an Exec line names (a quoted text, or the text up to the first white space); a
// bare name is looked up on PATH. None when nothing is named or no regular file is found.
std::optional<std::filesystem::path> exec_program(std::string_view exec);

std::vector<LaunchCandidate> browser_candidates(const BrowserSources& sources);

// True when the app-mode candidate was the one that started. Errors: "tarayıcı açılamadı (...)"
// naming the last failed candidate, or "tarayıcı bulunamadı".
tl::expected<bool, std::string> open_with_candidates(const std::vector<LaunchCandidate>& list,
                                                     std::string_view url);
tl::expected<bool, std::string> open_in_browser(std::string_view url);

}  // namespace pelsar::account
