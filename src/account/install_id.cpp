#include "account/install_id.h"

#include <mutex>
#include <optional>

#include "account/file_text.h"
#include "account/report_queue.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"
#include "platform/file_lock.h"
#include "platform/file_perms.h"

namespace pelsar::account {
namespace {

// Guards the install-id file between this process's threads (the folder lock does too, except
// where it cannot be had). Process-wide on purpose: the file is the process's, read by callers with
// no common owner (the install-id command and the log bundle of a report).
std::mutex& install_id_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> stored_id(const std::filesystem::path& file) {
    const auto bytes = read_file_bytes(file);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    const std::string_view id = utf8::trim(*bytes);
    if (id.size() <= 7) return std::nullopt;
    return std::string(id);
}

}  // namespace

std::string load_install_id() {
    const auto dir = platform::local_data_dir();
    if (!dir) return std::string(kUnknownInstall);
    const auto file = *dir / "install-id";

    std::lock_guard guard(install_id_mutex());
    platform::create_private_dirs(*dir);
    // An exclusive lock on the data folder itself, held while the id is read and maybe created,
    // so a second process starting at the same moment reads the first one's id instead of
    // making its own. Without the lock (odd file systems) the work goes on unguarded.
    auto lock = platform::FileLock::open_folder(*dir);
    if (lock) (void)lock->lock();
    if (auto id = stored_id(file)) return *id;
    std::string id = new_random_id();
    write_private_file(file, id);  // a failed write still answers the new id
    return id;
}

}  // namespace pelsar::account
