/*
 * Keeps reports in a JSON file in the local data folder until they are acknowledged. Each change
 * takes ReportQueueLock, reads the whole file into a vector, edits it and writes it back whole.
 * queue_client_report adds, load_pending_reports hands out without removing, and
 * remove_acked_reports drops by id. A thread-local flag makes a second acquire on the holding
 * thread fail instead of blocking, and once a holder has failed, the lock is refused for the rest
 * of the process.
 */
#include "account/report_queue.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "account/file_text.h"
#include "account/install_id.h"
#include "account/report_rules.h"
#include "account/scrubber.h"
#include "base/app_state.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"
#include "platform/random.h"

namespace pelsar::account {
namespace {

// What every writer of the report queue in this process shares. Process-wide on purpose: the
// report layer queues from whichever thread logs an error, the panic path included, and the
// previous-session check and the install report write the same file; none of them has an owner
// to hand this to. Made on first use, never freed, so a thread that logs at exit still finds it.
struct QueueShare {
    // Guards every read-modify-write of the queue file within the process (the file lock guards
    // it between processes).
    std::mutex mutex;
    // A holder panicked: the file may be half changed, so nobody writes it again.
    std::atomic<bool> poisoned{false};
    // The suffix that keeps report ids of one process apart.
    std::atomic<std::uint64_t> report_counter{0};
};

QueueShare& queue_share() {
    static QueueShare* share = new QueueShare;
    return *share;
}

// This thread holds the queue's mutex: a log line it writes must not queue a report.
thread_local bool t_lock_held = false;

// Absent and null both give none; another type clears `ok`. Neither this nor required_text sets
// `ok` back to true, so parse_entry can read all fields and test it once.
std::optional<std::string> optional_text(const json::Value& entry, const char* key, bool& ok) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Here absent and null are failures too; the empty text returned is just a filler, as the entry is
// then rejected.
std::string required_text(const json::Value& entry, const char* key, bool& ok) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        ok = false;
        return {};
    }
    return it->get<std::string>();
}

// Reads one entry whole or not at all: a field of the wrong type rejects the entry, while unknown
// keys are ignored.
std::optional<QueuedReport> parse_entry(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    bool ok = true;
    QueuedReport r;
    // An entry without an id is accepted with an empty one, which load_pending_reports replaces.
    r.id = optional_text(entry, "id", ok).value_or("");
    r.kind = required_text(entry, "kind", ok);
    r.code = optional_text(entry, "code", ok);
    r.message = required_text(entry, "message", ok);
    r.detail = optional_text(entry, "detail", ok);
    r.at = required_text(entry, "at", ok);
    r.app_version = optional_text(entry, "appVersion", ok);
    if (const auto it = entry.find("attachLog"); it != entry.end()) {
        // Unlike the optional texts, a null here rejects the entry; an absent key keeps the
        // member's default.
        if (!it->is_boolean()) return std::nullopt;
        r.attach_log = it->get<bool>();
    }
    if (const auto it = entry.find("context"); it != entry.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        ReportContext context;
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string()) return std::nullopt;
            context.emplace(key, value.get<std::string>());
        }
        r.context = std::move(context);
    }
    if (!ok) return std::nullopt;
    return r;
}

// Keeps the key in the output with a null value instead of leaving it out.
json::Ordered nullable(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

// Valid UTF-8 for everything that goes into the file; log text may carry any bytes.
std::string valid_text(std::string_view text) {
    return utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
}

}  // namespace

// The keys must match those parse_entry reads, or the queue would not survive a write and a read.
// An absent context is left out, while the other optional fields are written as null.
json::Ordered to_json(const QueuedReport& r) {
    json::Ordered o = json::Ordered::object();
    o["id"] = r.id;
    o["kind"] = r.kind;
    o["code"] = nullable(r.code);
    o["message"] = r.message;
    o["detail"] = nullable(r.detail);
    o["at"] = r.at;
    o["appVersion"] = nullable(r.app_version);
    o["attachLog"] = r.attach_log;
    if (r.context) {
        json::Ordered context = json::Ordered::object();
        for (const auto& [key, value] : *r.context) context[key] = value;
        o["context"] = std::move(context);
    }
    return o;
}

json::Ordered to_json(const PendingReports& pending) {
    json::Ordered reports = json::Ordered::array();
    for (const QueuedReport& r : pending.reports) reports.push_back(to_json(r));
    json::Ordered o = json::Ordered::object();
    o["installId"] = pending.install_id;
    o["platform"] = pending.platform;
    o["reports"] = std::move(reports);
    return o;
}

std::string serialize_report_queue(const std::vector<QueuedReport>& queue) {
    json::Ordered array = json::Ordered::array();
    for (const QueuedReport& r : queue) array.push_back(to_json(r));
    return json::dump_compact(array);
}

// A single bad entry makes the whole text unreadable, so the caller gets all the reports or none.
std::optional<std::vector<QueuedReport>> parse_report_queue(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<QueuedReport> queue;
    queue.reserve(parsed->size());
    for (const json::Value& entry : *parsed) {
        auto report = parse_entry(entry);
        if (!report) return std::nullopt;
        queue.push_back(std::move(*report));
    }
    return queue;
}

std::optional<std::filesystem::path> report_queue_path() {
    if (auto dir = platform::local_data_dir()) return *dir / "pending-reports.json";
    return std::nullopt;
}

// A missing, unreadable or malformed file reads as an empty queue, so the next report starts a new
// one.
std::vector<QueuedReport> read_report_queue(const std::filesystem::path& path) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) return {};
    return parse_report_queue(*bytes).value_or(std::vector<QueuedReport>{});
}

// Replaces the whole content. Callers hold the queue lock from the read to this write; otherwise a
// report added in between would be lost.
void write_report_queue(const std::filesystem::path& path, const std::vector<QueuedReport>& queue) {
    write_private_file(path, serialize_report_queue(queue));
}

// New reports are appended, so the front is the oldest. The oldest "error" goes first and other
// kinds go when no "error" is left: panic, error A, error B loses error A. If the newly added
// report is the sole "error", it is the one dropped.
void trim_report_queue(std::vector<QueuedReport>& queue) {
    while (queue.size() > kReportQueueCap) {
        auto victim = std::find_if(queue.begin(), queue.end(),
                                   [](const QueuedReport& r) { return r.kind == "error"; });
        queue.erase(victim != queue.end() ? victim : queue.begin());
    }
}

// Reporting is on unless the variable reads "0" after trimming; unset, empty or invalid UTF-8
// leaves it on.
bool reporting_enabled() {
    const char* value = std::getenv("PELSAR_REPORTS");
    if (value == nullptr || !utf8::is_valid(value)) return true;
    return utf8::trim(value) != "0";
}

std::optional<ReportQueueLock> ReportQueueLock::acquire() {
    // Tested before the mutex, since locking a std::mutex again on the thread that holds it is
    // undefined and may hang.
    if (t_lock_held) return std::nullopt;
    QueueShare& share = queue_share();
    share.mutex.lock();
    // Read under the mutex: a failing holder sets the flag before it unlocks, so a thread that was
    // waiting sees it.
    if (share.poisoned.load()) {
        share.mutex.unlock();
        return std::nullopt;
    }
    t_lock_held = true;
    // Remembers how many exceptions are in flight now, for the destructor to compare with.
    return ReportQueueLock(std::uncaught_exceptions());
}

// Returning the lock through the optional moves it. The source gives up ownership, so its
// destructor does not unlock the mutex while the caller still relies on it.
ReportQueueLock::ReportQueueLock(ReportQueueLock&& other) noexcept
    : exceptions_(other.exceptions_) {
    other.owns_ = false;
}

ReportQueueLock::~ReportQueueLock() {
    if (!owns_) return;
    // release_report_queue_lock: a holder that fails mid-update may have left the file half
    // changed in memory; nobody writes the queue again in this process.
    t_lock_held = false;
    QueueShare& share = queue_share();
    // More exceptions than at acquire mean this scope is being left by a throw. A lock taken
    // during an earlier unwinding starts at 1 and ends at 1, so it does not poison the queue.
    if (std::uncaught_exceptions() > exceptions_ || panicking()) share.poisoned.store(true);
    share.mutex.unlock();
}

// Answers for the calling thread; a lock held by another thread gives false.
bool report_lock_held() {
    return t_lock_held;
}
// Nothing sets the flag back, so true stays true until the process ends.
bool report_queue_poisoned() {
    return queue_share().poisoned.load();
}

// Gives 32 lowercase hex digits from 16 bytes.
std::string new_random_id() {
    std::uint8_t bytes[16];
    if (!platform::fill_random(bytes)) {
        // No random source: the clock, with a per-call address mixed into the low half.
        // The clock's nanosecond count fits in 64 bits, so the high half of the 128-bit count
        // is zero.
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const std::uint64_t nanos =
            since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
        int local = 0;
        const std::uint64_t low = nanos ^ reinterpret_cast<std::uintptr_t>(&local);
        const std::uint64_t high = 0;
        // Stores the lowest byte first, so the fast-changing clock bits lead the id and its last
        // 16 digits are zeros.
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
        }
    }
    std::string id;
    id.reserve(32);
    for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
    return id;
}

// The counter keeps ids apart within the process even if two random parts came out equal, as the
// clock fallback could allow.
std::string new_report_id() {
    return new_random_id() + "-" + std::to_string(queue_share().report_counter.fetch_add(1));
}

// Repairs the text to valid UTF-8, trims it and then cuts, so outer white space does not use up
// the `n` characters.
std::string truncate_chars(std::string_view text, std::size_t n) {
    const std::string valid = valid_text(text);
    return std::string(utf8::take_chars(utf8::trim(valid), n));
}

std::string format_utc_timestamp(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400, rest = seconds % 86400;
    // Proleptic Gregorian date from a day count (H. Hinnant's civil_from_days).
    const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
    // `z` counts days from 0000-03-01. Years that start in March put the leap day last, and an era
    // is 400 years or 146097 days. Day 11016 (2000-02-29) gives z = 730484, era 4 and day of era
    // 146096.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: one per 1460 days, given back once per
    // 36524, and the era's last day. In the example that is 146096 - 100 + 4 - 1 = 145999, so year
    // 399 and not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, five months make 153 days (31, 30, 31, 30, 31). Day of year 365 gives mp =
    // 1827 / 153 = 11, and the day is 365 - 337 + 1 = 29.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // `mp` 0 is March, so 10 and 11 are January and February, which belong to the next calendar
    // year; hence the 1 added to the year. The example ends as month 2 of 399 + 1600 + 1 = 2000.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::string now_utc_timestamp() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives the epoch itself, as the formatter takes no negative count.
    return format_utc_timestamp(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

// False means nothing was queued: reporting is off, there is no data folder, or the lock was
// refused because this thread holds it or the queue is poisoned.
bool queue_client_report(std::string_view kind, std::optional<std::string_view> code,
                         std::string_view message, std::optional<std::string_view> detail,
                         std::optional<ReportContext> context) {
    if (!reporting_enabled()) return false;
    const auto path = report_queue_path();
    if (!path) return false;
    auto lock = ReportQueueLock::acquire();
    if (!lock) return false;

    // Read after the lock is taken, so the queue includes what other threads have just written.
    std::vector<QueuedReport> queue = read_report_queue(*path);
    QueuedReport report;
    report.id = new_report_id();
    report.kind = valid_text(kind);
    if (code) report.code = truncate_chars(*code, kCodeMaxChars);
    report.message = scrub_private_text(truncate_chars(message, kMessageMaxChars));
    if (detail) report.detail = scrub_private_text(truncate_chars(*detail, kDetailMaxChars));
    report.at = now_utc_timestamp();
    report.app_version = app_version();
    report.context = std::move(context);

    // A report merged into a queued one is not appended, but the changed queue still has to be
    // written. Merging leaves the length alone, so trimming is needed just after an append.
    if (!merge_repeated_report(queue, report)) {
        queue.push_back(std::move(report));
        trim_report_queue(queue);
    }
    write_report_queue(*path, queue);
    return true;
}

bool queue_install_report(std::string_view message) {
    // Sent as kind "error", so a full queue gives these up before panics and unclean exits.
    return queue_client_report("error", "install", message, std::nullopt, std::nullopt);
}

// The reports stay in the file; they leave it through remove_acked_reports, so a delivery that
// fails can be tried again.
std::vector<QueuedReport> load_pending_reports() {
    if (!reporting_enabled()) return {};
    const auto path = report_queue_path();
    if (!path) return {};
    auto lock = ReportQueueLock::acquire();
    if (!lock) return {};
    std::vector<QueuedReport> queue = read_report_queue(*path);
    bool repaired = false;
    for (QueuedReport& r : queue) {
        // Without an id a report could never be acknowledged. The new ids are written back below,
        // so the ids handed out match those in the file.
        if (!r.id.empty()) continue;
        r.id = new_report_id();
        repaired = true;
    }
    if (repaired) write_report_queue(*path, queue);
    return queue;
}

// Does not ask reporting_enabled, so reports already delivered can be cleared after reporting is
// switched off.
void remove_acked_reports(const std::vector<std::string>& ids) {
    const auto path = report_queue_path();
    if (!path) return;
    auto lock = ReportQueueLock::acquire();
    if (!lock) return;
    std::vector<QueuedReport> queue = read_report_queue(*path);
    std::error_code ignored;
    // Comes before the test for empty `ids`, so even a call without ids clears away a file that
    // holds no reports.
    if (queue.empty()) {
        std::filesystem::remove(*path, ignored);
        return;
    }
    if (ids.empty()) return;
    const std::size_t before = queue.size();
    // Ids not in the queue are ignored, and reports queued since the load stay because their ids
    // are not listed.
    std::erase_if(queue, [&](const QueuedReport& r) {
        return std::find(ids.begin(), ids.end(), r.id) != ids.end();
    });
    if (queue.empty()) {
        std::filesystem::remove(*path, ignored);
    } else if (queue.size() != before) {
        // Skipped when no id matched, which saves rewriting the same content.
        write_report_queue(*path, queue);
    }
}

PendingReports pending_client_reports() {
    PendingReports pending;
    // The install id and the queue have separate locks, taken here one after the other and not
    // nested.
    pending.install_id = load_install_id();
    pending.reports = load_pending_reports();
    return pending;
}

void acknowledge_reports(const std::vector<std::string>& ids) {
    remove_acked_reports(ids);
}

void notify_report_queued() {
    // The event carries null, so it says that something is queued and not what. Without an app
    // handle nothing is sent.
    if (auto handle = app_handle()) handle->emit("client-report-queued", json::Value(nullptr));
}

}  // namespace pelsar::account
