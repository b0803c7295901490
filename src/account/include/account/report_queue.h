// The client report queue: crash and issue reports kept in pending-reports.json in the local data
// folder until the web UI has delivered them. Every read-modify-write of the file happens under
// one process-wide lock; a thread that already holds it skips instead of waiting for itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelsar::account {

inline constexpr std::size_t kReportQueueCap = 20;
inline constexpr std::size_t kCodeMaxChars = 80;
inline constexpr std::size_t kMessageMaxChars = 2000;
inline constexpr std::size_t kDetailMaxChars = 20000;
inline constexpr std::string_view kReportTarget = "pelsar_desktop_lib::reporting";
// The platform word the service receives with reports and log bundles.
inline constexpr std::string_view kReportPlatform = "linux";

using ReportContext = std::map<std::string, std::string>;  // ascending byte order of keys

struct QueuedReport {
    std::string id;
    std::string kind;  // "error", "panic" or "unclean_exit"
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> detail;
    std::string at;  // YYYY-MM-DDTHH:MM:SSZ
    std::optional<std::string> app_version;
    bool attach_log = false;
    std::optional<ReportContext> context;

    bool operator==(const QueuedReport&) const = default;
};

// The answer of pending_client_reports.
struct PendingReports {
    std::string install_id;
    std::string platform{kReportPlatform};
    std::vector<QueuedReport> reports;
};

json::Ordered to_json(const QueuedReport& report);
json::Ordered to_json(const PendingReports& pending);

// The file's text as written: one compact JSON array.
std::string serialize_report_queue(const std::vector<QueuedReport>& queue);
// Unknown keys are ignored; a missing kind, message or at, a wrong type, a repeated key, invalid
// UTF-8 or anything but one array makes the whole text invalid (none).
std::optional<std::vector<QueuedReport>> parse_report_queue(std::string_view text);

// pending-reports.json in the local data folder; none without that folder.
std::optional<std::filesystem::path> report_queue_path();

// The queue as stored; empty on any error.
std::vector<QueuedReport> read_report_queue(const std::filesystem::path& path);
// Creates the folder (0700) and replaces the file (0600) through a temporary file and a rename;
// errors are ignored.
void write_report_queue(const std::filesystem::path& path, const std::vector<QueuedReport>& queue);
// Keeps at most 20 entries, dropping the oldest "error" first, else the oldest entry.
void trim_report_queue(std::vector<QueuedReport>& queue);

// False when PELSAR_REPORTS is exactly "0" after trimming.
bool reporting_enabled();

// Adds one report (or counts it on a queued repeat). True when the queue was updated.
bool queue_client_report(std::string_view kind, std::optional<std::string_view> code,
                         std::string_view message, std::optional<std::string_view> detail,
                         std::optional<ReportContext> context);
// The --report mode: an "error" report with code "install".
bool queue_install_report(std::string_view message);

// The queue for the web UI, with missing ids filled in (and written back).
std::vector<QueuedReport> load_pending_reports();
void remove_acked_reports(const std::vector<std::string>& ids);

// IPC bodies: pending_client_reports and ack_client_reports.
PendingReports pending_client_reports();
void acknowledge_reports(const std::vector<std::string>& ids);

// Emits "client-report-queued" through the app handle once it exists.
void notify_report_queued();

// 32 lower-case hex digits from the system's random source.
std::string new_random_id();
// A report id: new_random_id, "-", and this process's report counter.
std::string new_report_id();
// Trims Unicode whitespace and keeps at most `n` characters.
std::string truncate_chars(std::string_view text, std::size_t n);
// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (1970-01-01T00:00:00Z for a clock before 1970).
std::string now_utc_timestamp();
std::string format_utc_timestamp(std::uint64_t seconds_since_1970);

// The guard of the process's lock over the report queue file. acquire() gives none when this
// thread already holds the lock or the lock is poisoned; the destructor releases, poisoning the
// lock when the thread is unwinding or failing fatally.
class ReportQueueLock {
  public:
    static std::optional<ReportQueueLock> acquire();
    ReportQueueLock(ReportQueueLock&& other) noexcept;
    ReportQueueLock& operator=(ReportQueueLock&&) = delete;
    ~ReportQueueLock();

  private:
    explicit ReportQueueLock(int exceptions_at_entry) : exceptions_(exceptions_at_entry) {}
    int exceptions_;
    bool owns_ = true;
};

// The current thread holds the report queue's lock.
bool report_lock_held();
bool report_queue_poisoned();

}  // namespace pelsar::account
