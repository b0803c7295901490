/*
 * Routes log events through one process-wide Dispatch, a filter with its layers, reached through
 * an atomic pointer. emit() loads the pointer, drops what the filter refuses and calls the layers
 * on the emitting thread, passing along the spans that thread has open. Until a dispatch is set,
 * events are discarded. A published Dispatch is not freed, so readers need no lock or reference
 * count.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace pelsar::log {
namespace {

struct Dispatch {
    Filter filter;
    std::vector<std::shared_ptr<Layer>> layers;
};

std::atomic<Dispatch*> g_dispatch{nullptr};
// Holds the addresses of this thread's open spans, outermost first; a Span adds its own entry and
// takes it out again.
thread_local std::vector<const SpanData*> t_spans;

// The outer optional says whether the text is a level at all, the inner one is empty for off. So
// "off" gives a filled outer with an empty inner, and "loud" gives an empty outer.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because tolower() is undefined for negative values, which a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return std::optional<Level>{};
    if (lower == "error") return std::optional<Level>{Level::Error};
    if (lower == "warn") return std::optional<Level>{Level::Warn};
    if (lower == "info") return std::optional<Level>{Level::Info};
    if (lower == "debug") return std::optional<Level>{Level::Debug};
    if (lower == "trace") return std::optional<Level>{Level::Trace};
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// One malformed part rejects the whole text, while empty parts are skipped: "info,,debug" parses
// and leaves debug as the default, but "," alone gives nothing.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a further comma, comma is npos and substr() takes the whole rest.
        const std::string_view part = trim_ascii(text.substr(0, comma));
        if (!part.empty()) {
            Directive d;
            const std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Levels are tried first, so a bare "debug" sets the default level and is not
                // taken as a target.
                if (auto level = parse_level(part)) {
                    d.level = *level;
                } else if (valid_target(part)) {
                    d.target = std::string(part);  // a bare target enables everything for it
                    d.level = Level::Trace;
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim_ascii(part.substr(0, eq));
                auto level = parse_level(trim_ascii(part.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                d.target = std::string(target);
                d.level = *level;
            }
            // A later directive for the same target replaces the earlier one.
            std::erase_if(filter.directives_,
                          [&](const Directive& o) { return o.target == d.target; });
            filter.directives_.push_back(std::move(d));
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest target first lets enabled() stop at its first match. "info,net=warn,net::http=trace"
    // is ordered net::http, net, then the empty default.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::from_env(const char* variable, std::string_view fallback) {
    if (const char* value = std::getenv(variable)) {
        if (auto parsed = parse(value)) return *parsed;
    }
    // The fallback must itself be valid directive text, since its result is used directly.
    return *parse(fallback);
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        // This compares plain text, not name segments, so a directive for net also covers network.
        // An empty target matches everything.
        if (target.substr(0, d.target.size()) == d.target) {
            // The first match decides even when it refuses: with "trace,net=off" nothing from net
            // passes.
            return d.level && level >= *d.level;
        }
    }
    // Reached when no directive matches, as with "net=info" and target db; without a bare level,
    // other targets are off.
    return false;
}

std::optional<Level> Filter::max_level() const {
    std::optional<Level> most;
    for (const Directive& d : directives_) {
        // Lower values are more verbose, so the smallest wins: warn (3) and debug (1) give debug.
        // Directives that are off do not count.
        if (d.level && (!most || *d.level < *most)) most = d.level;
    }
    return most;
}

bool install(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
    auto* fresh = new Dispatch{std::move(filter), std::move(layers)};
    Dispatch* expected = nullptr;
    // The exchange succeeds only while the pointer is null. Of two callers at once, one publishes
    // its Dispatch and the other deletes its own, which no reader has seen.
    if (!g_dispatch.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return false;
    }
    return true;  // lives until the process ends
}

bool enabled(Level level, std::string_view target) {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    return d != nullptr && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    if (d == nullptr || !d->filter.enabled(level, target)) return;
    // The event only borrows its texts, fields and spans, so a layer that keeps any of them after
    // on_event() returns must copy them.
    const Event event{level, target, message, fields, t_spans};
    for (const auto& layer : d->layers) layer->on_event(event);
}

Span::Span(std::string name, std::vector<Field> fields)
    : data_{std::move(name), std::move(fields)} {
    // The list stores the address of data_, so the object must stay where it is while the span is
    // open; copying is deleted for that reason too.
    t_spans.push_back(&data_);
}

Span::~Span() {
    // Searched from the end because the closing span is normally the newest. Matching by address
    // means that spans closed out of order each remove just their own entry.
    auto it = std::find(t_spans.rbegin(), t_spans.rend(), &data_);
    // base() points one element past the one a reverse iterator names, so stepping on once first
    // yields the forward iterator to the found entry.
    if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumerators.
    return "?????";
}

std::int64_t now_unix_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void format_line(std::string& out, const Event& event, std::int64_t unix_micros) {
    std::int64_t secs = unix_micros / 1'000'000;
    std::int64_t micros = unix_micros % 1'000'000;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1, secs 0
    // and micros -1 become secs -1 and micros 999999, which prints as 1969-12-31T23:59:59.999999Z.
    if (micros < 0) micros += 1'000'000, secs -= 1;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros, level_text(event.level));
    if (!event.spans.empty()) {
        // A span job with field id=7 prints as "job{id=7}:", and nested spans follow each other
        // without a space, as in "job{id=7}:step:".
        for (const SpanData* span : event.spans) {
            out += span->name;
            if (!span->fields.empty()) {
                out += '{';
                for (std::size_t i = 0; i < span->fields.size(); ++i) {
                    if (i) out += ' ';
                    out += span->fields[i].name;
                    out += '=';
                    out += span->fields[i].value;
                }
                out += '}';
            }
            out += ':';
        }
        out += ' ';
    }
    out += event.target;
    out += ": ";
    out += event.message;
    for (const Field& f : event.fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    out += '\n';
}

ScopedDispatchForTesting::ScopedDispatchForTesting(Filter filter,
                                                   std::vector<std::shared_ptr<Layer>> layers)
    : previous_(g_dispatch.load()), mine_(new Dispatch{std::move(filter), std::move(layers)}) {
    // Replaces whatever is set, unlike install(). Objects that overlap must be destroyed in
    // reverse order, since each puts back the pointer it found.
    g_dispatch.store(static_cast<Dispatch*>(mine_));
}

ScopedDispatchForTesting::~ScopedDispatchForTesting() {
    g_dispatch.store(static_cast<Dispatch*>(previous_));
    // A thread of the test may still be inside emit with this dispatch (a worker the test has
    // not stopped yet), so it is kept, with its layers, until the process ends.
    static std::mutex retired_lock;
    // A plain static vector would be destroyed at exit and free dispatches that a running thread
    // may still be using.
    static auto* retired = new std::vector<std::unique_ptr<Dispatch>>();  // never destroyed
    std::lock_guard lock(retired_lock);
    retired->emplace_back(static_cast<Dispatch*>(mine_));
}

}  // namespace pelsar::log
