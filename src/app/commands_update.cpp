// The update commands: the check and the install of a found update.
#include "account/update.h"
#include "app/commands.h"
#include "app/config.h"
#include "base/app_state.h"
#include "base/log.h"

namespace pelsar::app {
namespace {

// Built anew for each check and install. The endpoint comes from the compiled-in API base and
// nothing comes from the call's arguments, so the caller cannot redirect an update.
account::UpdaterConfig updater_config(const account::PendingUpdate& pending) {
    account::UpdaterConfig config;
    config.endpoint = account::release_endpoint(builtin_api_base());
    config.pubkey = pending.verify_key().value_or("");
    config.current_version = app_version().value_or("");
    config.kind = std::string(account::package_kind());
    return config;
}

Reply update_check(const IpcCall& call, DispatchRuntime& runtime) {
    auto pending = managed_state<account::PendingUpdate>(runtime, call.command, "state");
    if (!pending) return fail_with(pending);
    // With checks switched off the answer is null and not an error, and no configuration is built.
    if (!account::update_check_enabled()) return null_answer();
    return account::run_update_check(**pending, updater_config(**pending));
}

// Downloads in the task, then leaves the installation to a pool job. It needs a pending update
// already recorded and fails at once without one.
Reply update_install(const IpcCall& call, DispatchRuntime& runtime) {
    auto pending = managed_state<account::PendingUpdate>(runtime, call.command, "state");
    if (!pending) return fail_with(pending);
    // The same record serves download, log line and install, so these steps agree on the version
    // even if the pending state changes during the download.
    const auto record = (*pending)->copy();
    if (!record) return tl::unexpected(std::string("kurulacak güncelleme yok"));
    const auto config = updater_config(**pending);
    // The callback reports bytes so far and the total, which becomes JSON null when the size is
    // not known. For example, 512 bytes of an unknown size give downloaded 512 and total null.
    auto bytes = account::download_pending(
        *record, config, [](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
            const json::Value progress{
                {"downloaded", downloaded},
                {"total", total ? json::Value(*total) : json::Value(nullptr)}};
            // Without an application handle the progress event is skipped and the download goes
            // on.
            if (auto handle = app_handle()) handle->emit("update:progress", progress);
        });
    if (!bytes) return fail_with(bytes);
    log::emit(log::Level::Info, "pelsar_desktop_lib::update", "güncelleme indirildi, kuruluyor",
              {log::field("version", record->version)});
    // The job takes its own record and the downloaded bytes, since this body returns before it
    // runs.
    return Reply::on_pool(
        [pending = *pending, record = *record, bytes = std::move(*bytes)]() -> Answer {
            auto done = pending->install(record, bytes, account::default_install_target());
            // This prefix marks an installation that ran and failed; the one after the closure
            // marks a job the pool could not complete.
            if (!done) return tl::unexpected("güncelleme kurulamadı: " + done.error());
            return null_answer();
        },
        "kurulum görevi çalıştırılamadı: ");
}

constexpr CommandRow kRows[] = {
    {"update_check", Runs::Task, update_check},
    {"update_install", Runs::Task, update_install},
};

}  // namespace

std::span<const CommandRow> update_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
