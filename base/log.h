// The program's structured logging facility: events with a level, a target, a message and named
// fields, recorded inside the spans open on the emitting thread. A filter built from directives
// decides per target and level what is recorded; layers receive what passes, in order.
#pragma once

#include <fmt/format.h>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelsar::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;
};

template <typename T>
Field field(std::string name, const T& value) {
    return Field{std::move(name), fmt::to_string(value)};
}

struct SpanData {
    std::string name;
    std::vector<Field> fields;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const SpanData* const> spans;  // outermost first
};

class Layer {
  public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) = 0;
};

// Directives "level" and "target=level" joined by commas; the longest target that is a prefix
// of an event's target decides, the bare level covers the rest. Levels: off, error, warn, info,
// debug, trace (any case).
class Filter {
  public:
    static std::optional<Filter> parse(std::string_view directives);
    static Filter from_env(const char* variable, std::string_view fallback);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive enables, or none when everything is off.
    std::optional<Level> max_level() const;

  private:
    struct Directive {
        std::string target;          // empty: the default
        std::optional<Level> level;  // none: off
    };
    std::vector<Directive> directives_;  // most specific first
};

// Installs the process-wide filter and layers. Returns false when a default already exists.
bool install(Filter filter, std::vector<std::shared_ptr<Layer>> layers);

bool enabled(Level level, std::string_view target);

// Records one event (when the filter lets it through).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    if (!enabled(level, target)) return;
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    emit(level, target, message);
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Error, target, f, std::forward<Args>(a)...);
}

// A named scope on the current thread; events inside it carry its name and fields.
class Span {
  public:
    explicit Span(std::string name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    SpanData data_;
};

// The line format: UTC timestamp with microseconds, the level in five columns, the spans, the
// target, the message and the fields. `unix_micros` is the event time.
void format_line(std::string& out, const Event& event, std::int64_t unix_micros);
std::int64_t now_unix_micros();
std::string_view level_text(Level level);  // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"

// Replaces the process-wide dispatch for the lifetime of the object (tests only).
class ScopedDispatchForTesting {
  public:
    ScopedDispatchForTesting(Filter filter, std::vector<std::shared_ptr<Layer>> layers);
    ~ScopedDispatchForTesting();

  private:
    void* previous_;
    void* mine_;
};

}  // namespace pelsar::log
