/*
 * Turns Warn and Error log events into client reports and folds repeated errors together.
 * ReportLayer::on_event screens an event, gets its kind from classify_log_event and hands the
 * first line to queue_client_report, while a thread-local flag stops lines logged during that call
 * from queueing more. merge_repeated_report works on a queue its caller passes in and matches
 * errors by code and by message with digit runs masked.
 */
#include "account/report_rules.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pelsar::account {
namespace {

// This thread is queueing a report from a log line: lines logged meanwhile queue none.
thread_local bool t_in_report_layer = false;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The count after one more occurrence; an unreadable stored count starts again at 2.
std::uint64_t next_repeat(const ReportContext& context) {
    const auto it = context.find("repeat");
    // A queued entry without a count stands for one occurrence, so the next makes 2.
    if (it == context.end()) return 2;
    std::string_view text = it->second;
    // from_chars accepts no plus sign, so "+4" is cut to "4" and gives 5.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return 2;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 2;
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

// The first two rules drop a line whatever its level. The third spares errors: a warning from
// "net::http" gives nullopt, an error from it gives "error".
std::optional<std::string_view> classify_log_event(bool is_error, std::string_view target,
                                                   std::string_view text) {
    if (text.starts_with("failed to check for updates")) return std::nullopt;
    if (target == "ui" && (text.starts_with("hata raporu") || text.starts_with("günlük paketi"))) {
        return std::nullopt;
    }
    if (!target.starts_with("pelsar") && !is_error && target.find("::") != std::string_view::npos) {
        return std::nullopt;
    }
    if (text.starts_with("PANİK")) return "panic";
    return "error";
}

// "retry 12 of 300" becomes "retry # of #", the same signature as "retry 3 of 40".
std::string message_signature(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_digits = false;
    for (char c : text) {
        if (is_digit(c)) {
            if (!in_digits) out += '#';
            in_digits = true;
        } else {
            out += c;
            in_digits = false;
        }
    }
    return out;
}

// The first match from the front absorbs the report: its count and last time change, its message
// stays as first queued. False means the queue is untouched.
bool merge_repeated_report(std::vector<QueuedReport>& queue, const QueuedReport& fresh) {
    if (fresh.kind != "error") return false;
    const std::string signature = message_signature(fresh.message);
    for (QueuedReport& entry : queue) {
        if (entry.kind != "error" || entry.code != fresh.code ||
            message_signature(entry.message) != signature) {
            continue;
        }
        ReportContext& context = entry.context ? *entry.context : entry.context.emplace();
        context["repeat"] = std::to_string(next_repeat(context));
        context["last"] = fresh.at;
        return true;
    }
    return false;
}

void ReportLayer::on_event(const log::Event& event) {
    if (event.level != log::Level::Warn && event.level != log::Level::Error) return;
    if (report_lock_held() || t_in_report_layer) return;
    const std::string_view text = event.message;
    if (text.empty()) return;
    const bool is_error = event.level == log::Level::Error;
    const auto kind = classify_log_event(is_error, event.target, text);
    if (!kind) return;

    std::string_view first_line = text.substr(0, text.find('\n'));
    if (first_line.size() < text.size() && first_line.ends_with('\r')) first_line.remove_suffix(1);
    std::optional<std::string_view> detail;
    if (*kind == "panic") detail = text;
    std::optional<ReportContext> context;
    // Warnings get the same kinds as errors, so the level is recorded here.
    if (!is_error) context = ReportContext{{"level", "warn"}};

    // Clears the flag on every way out, exceptions included, and lives long enough to cover
    // notify_report_queued too.
    struct InLayer {
        InLayer() { t_in_report_layer = true; }
        ~InLayer() { t_in_report_layer = false; }
    } in_layer;
    const bool queued =
        queue_client_report(*kind, event.target, first_line, detail, std::move(context));
    if (queued && *kind != "panic") notify_report_queued();
}

std::shared_ptr<log::Layer> make_report_layer() {
    return std::make_shared<ReportLayer>();
}

}  // namespace pelsar::account
