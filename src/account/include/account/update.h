// Updates of the program: the check that fills the pending update, the forced-update rule, and
// the install step that stores, re-checks and starts the installer, then ends the process.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "account/updater.h"
#include "base/json.h"
#include "context/app_context.h"

namespace pelsar::account {

struct InstallTarget;

// Managed state of the shell: the update the last successful check found.
class PendingUpdate {
  public:
    explicit PendingUpdate(std::optional<std::string> verify_key = std::nullopt)
        : verify_key_(std::move(verify_key)) {}
    // The built-in configuration's verify key (`updater_pubkey`).
    const std::optional<std::string>& verify_key() const { return verify_key_; }
    std::optional<UpdateRecord> copy() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void replace(std::optional<UpdateRecord> record) {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }
    // install_update with the verify key; one install step runs at a time.
    tl::expected<void, std::string> install(const UpdateRecord& record, std::string_view bytes,
                                            const InstallTarget& target) const;

  private:
    const std::optional<std::string> verify_key_;
    mutable std::mutex mutex_;
    std::optional<UpdateRecord> record_;
    mutable std::mutex install_mutex_;
};

// The package kind recorded at packaging time; empty in a source build.
std::string_view package_kind();

// Off when PELSAR_UPDATE_CHECK is "0" (around white space) or the build has no package kind.
bool update_check_enabled();
bool update_check_enabled_for(std::string_view kind, const char* variable);

std::optional<context::SemVer> parse_version_lenient(std::string_view text);
bool is_update_forced(const UpdateRecord& record);

// The verify key of the built-in updater settings.
std::optional<std::string> updater_pubkey(const json::Value& plugins);

// "<api base without trailing slashes>/api/v1/releases/desktop/{{target}}-{{arch}}?channel=stable"
std::string release_endpoint(std::string_view api_base);

// {version, currentVersion, notes, forced}, or null when there is nothing to install. Errors
// are the command's texts; a failed check keeps the pending update.
tl::expected<json::Ordered, std::string> run_update_check(PendingUpdate& pending,
                                                          const UpdaterConfig& config);

// {downloaded, total}
using ProgressSink =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads the pending update, reporting progress at most every 150 ms (and at the end).
tl::expected<std::string, std::string> download_pending(const UpdateRecord& record,
                                                        const UpdaterConfig& config,
                                                        const ProgressSink& progress);

struct InstallTarget {
    std::filesystem::path folder;  // the private updates folder
    // Ends the process after the installer started; tests replace it.
    std::function<void()> on_started;
};
InstallTarget default_install_target();

// Stores the installer, checks it again as read back from disk and starts it. On success
// `on_started` runs (by default the process ends). Callers run one at a time over a folder
// (PendingUpdate::install sees to it).
tl::expected<void, std::string> install_update(const UpdateRecord& record, std::string_view bytes,
                                               const std::optional<std::string>& key,
                                               const InstallTarget& target);

}  // namespace pelsar::account
