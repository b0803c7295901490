/*
 * Tells at start-up whether the run before ended without cleaning up. A marker file is written at
 * start and removed by remove_running_marker, so one still there points to a crash, unless it is
 * older than the system's boot. A crash is recorded in the report queue, on the run's own panic
 * report or as a new "unclean_exit" one. The check ends by writing this run's marker, so it
 * belongs once at start: a second call would take that marker for a crashed run's.
 */
#include "account/previous_session.h"

#include <sys/stat.h>
#include <ctime>
#include <fstream>
#include <system_error>

#include "account/file_text.h"
#include "account/report_queue.h"
#include "account/scrubber.h"
#include "base/app_state.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/data_dirs.h"

namespace pelsar::account {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kCrashLogLines = 200;
// The boot time is worked out from the wall clock and can be a little off, so a marker up to this
// much older still counts as written since the boot.
constexpr auto kBootSlack = std::chrono::seconds(5);

// An absent or null key gives none and leaves `ok` alone; another type clears it. `ok` is not set
// back, so the caller tests it once after several calls.
std::optional<std::string> marker_text(const json::Value& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) ok = false;
    return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// Uses stat so the time is on the system clock, as the boot time is, and the two can be compared.
std::optional<Clock::time_point> modified_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The fallback for boot_time: the word after "btime" is the boot time in whole seconds since 1970.
std::optional<Clock::time_point> boot_time_from_proc_stat() {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
        if (word != "btime") continue;
        long long seconds = 0;
        if (in >> seconds) return Clock::time_point(std::chrono::seconds(seconds));
        break;
    }
    return std::nullopt;
}

QueuedReport unclean_exit_report(const LogSource& logs, const std::optional<Marker>& marker) {
    QueuedReport report;
    report.id = new_report_id();
    report.kind = "unclean_exit";
    report.code = "unclean_exit";
    report.message = "Önceki oturum düzgün kapanmadı (çökme).";
    // Each reader of the source may be empty, and calling an empty std::function throws, so it is
    // tested first.
    if (auto tail =
            logs.previous_run_tail ? logs.previous_run_tail(kCrashLogLines) : std::nullopt) {
        report.detail = scrub_private_text(truncate_chars(*tail, kDetailMaxChars));
    }
    const auto state = logs.file_state ? logs.file_state() : std::nullopt;
    // A negative time would turn into a huge number in the unsigned cast, so it falls back to the
    // present time.
    if (state && state->existed && state->modified_unix && *state->modified_unix >= 0) {
        // The log's last write is the crashed run's last sign of life.
        report.at = format_utc_timestamp(static_cast<std::uint64_t>(*state->modified_unix));
    } else {
        report.at = now_utc_timestamp();
    }
    // The marker names the version that crashed, which may differ from the one running now.
    report.app_version = marker && marker->version ? marker->version : app_version();
    report.attach_log = true;
    report.context = ReportContext{{"crashed", "1"}};
    if (marker && marker->started_at) (*report.context)["sessionStartedAt"] = *marker->started_at;
    return report;
}

// Marks the crashed run's own panic report, or queues an "unclean_exit" one in its place. Runs
// under the queue lock, so its WARN lines don't become reports themselves.
void record_crash(const std::filesystem::path& queue_path, const LogSource& logs,
                  const std::optional<Marker>& marker) {
    std::vector<QueuedReport> queue = read_report_queue(queue_path);
    const std::optional<std::string> started_at = marker ? marker->started_at : std::nullopt;
    QueuedReport* panic_report = nullptr;
    // Searches from the newest entry back. The timestamps have a fixed width and run from year to
    // second, so comparing them as text compares the times. A panic from before the run's start
    // belongs to an earlier run; without a known start the newest panic is taken.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->kind == "panic" && (!started_at || it->at >= *started_at)) {
            panic_report = &*it;
            break;
        }
    }
    if (panic_report != nullptr) {
        // The pointer into the vector stays good because this branch adds and removes nothing.
        panic_report->attach_log = true;
        if (!panic_report->context) panic_report->context.emplace();
        (*panic_report->context)["crashed"] = "1";
        log::warn(kReportTarget, "önceki oturum panikle çöktü; panik raporu günlükle gidecek");
    } else {
        queue.push_back(unclean_exit_report(logs, marker));
        trim_report_queue(queue);
        log::warn(kReportTarget, "önceki oturum düzgün kapanmamış; çökme raporu kuyruğa alındı");
    }
    write_report_queue(queue_path, queue);
}

void write_marker(const std::filesystem::path& path) {
    json::Ordered marker = json::Ordered::object();
    const auto version = app_version();
    // An unknown version is written as null, which parse_marker reads back as absent.
    marker["version"] = version ? json::Ordered(*version) : json::Ordered(nullptr);
    marker["startedAt"] = now_utc_timestamp();
    write_private_file(path, json::dump_compact(marker));
}

}  // namespace

// None for text that is not a JSON object or has a key of the wrong type; missing keys are fine.
std::optional<Marker> parse_marker(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    bool ok = true;
    Marker marker{marker_text(*parsed, "version", ok), marker_text(*parsed, "startedAt", ok)};
    if (!ok) return std::nullopt;
    return marker;
}

std::optional<std::filesystem::path> running_marker_path() {
    if (auto dir = platform::local_data_dir()) return *dir / "running";
    return std::nullopt;
}

// Wall clock minus time since boot. CLOCK_BOOTTIME also counts time spent suspended, so sleeping
// does not move the result later.
std::optional<Clock::time_point> boot_time() {
    timespec real{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) == 0 &&
        ::clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0) {
        const auto to_duration = [](const timespec& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            to_duration(real) - to_duration(since_boot)));
    }
    return boot_time_from_proc_stat();
}

void check_previous_session(const LogSource& logs, std::optional<Clock::time_point> booted_at) {
    const auto marker_path = running_marker_path();
    const auto queue_path = report_queue_path();
    if (!marker_path || !queue_path) return;

    std::error_code ec;
    if (std::filesystem::exists(*marker_path, ec)) {
        const auto written = modified_at(*marker_path);
        // With a boot at 10:00:00, a marker of 09:59:50 is ruled out (09:59:55 is earlier), while
        // one of 09:59:57 goes on to the crash branch. If either time is unknown, the marker
        // counts as a crash.
        if (written && booted_at && *written + kBootSlack < *booted_at) {
            log::info(kReportTarget, "önceki oturum sistem kapanışıyla bitti; çökme sayılmadı");
        } else if (reporting_enabled()) {
            // An unreadable marker still leads to a report, just without its version and start
            // time.
            const std::optional<Marker> marker =
                parse_marker(read_file_bytes(*marker_path).value_or(""));
            if (auto lock = ReportQueueLock::acquire()) record_crash(*queue_path, logs, marker);
        }
    }
    // Written on each path that gets here, with reporting off too, so the next start can judge
    // this run.
    write_marker(*marker_path);
}

void remove_running_marker() {
    if (const auto path = running_marker_path()) {
        // The error code overload keeps a missing marker from throwing.
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

}  // namespace pelsar::account
