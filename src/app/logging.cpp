/*
 * Writes log events to stderr and to an append-only file, sends panics to the same log, and reads
 * the file back for reports. The file is opened once, after a rotation by size, by the first event
 * written or at the latest by init_logging. record_log_file_state has to run before that, because
 * the size it notes is where collect_previous_run_log separates the earlier run's text from this
 * run's. Events, panics and readers share one ProcessLogFile.
 */
#include "app/logging.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "base/panic.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"
#include "platform/file_perms.h"
#include "platform/glib_log.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";
constexpr std::string_view kLoggingTarget = "pelsar_desktop_lib::logging";

// The writer: one lock over an optional append-only file.
struct LogWriter {
    // Guards the writes, not the two fields below: those are set together inside open_log_file's
    // call_once and stay unchanged afterwards. An fd of -1 means only stderr is written.
    std::mutex mutex;
    int fd = -1;
    std::optional<std::filesystem::path> path;
};

// The log file of the process: the state it had before this run wrote to it, and its writer.
// Process-wide on purpose, the one piece of state here without an owner: the panic hook and
// GLib's log handler reach the writer from any thread with nothing to hand them, and it must
// outlive every thread that may still log while the process ends (`_exit` runs no destructor,
// and static destruction runs while other threads log). Made on first use, never freed.
struct ProcessLogFile {
    std::once_flag state_once;
    std::optional<LogFileState> state;
    // Publishes state: it is stored with release after state is filled and loaded with acquire
    // before state is read, so a reader on another thread sees all of it or none.
    std::atomic<bool> state_ready{false};

    std::once_flag writer_once;
    LogWriter writer;
};

ProcessLogFile& process_log_file() {
    static ProcessLogFile* file = new ProcessLogFile;
    return *file;
}

// Goes on after a short write and repeats one interrupted by a signal. Any other error drops the
// rest silently; logging it from here would try to take the writer's mutex, which on_event already
// holds.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

LogWriter& open_log_file() {
    ProcessLogFile& file = process_log_file();
    // A failed open is final for the process: later calls return the same writer with no fd and do
    // not try again.
    std::call_once(file.writer_once, [&writer = file.writer] {
        if (auto path = log_file_path()) {
            if (path->has_parent_path() && platform::create_private_dirs(path->parent_path())) {
                // Rotation must come before the open, since a descriptor opened earlier would
                // follow the renamed file and keep writing to the old log.
                rotate_log_file(*path);
                const int fd =
                    ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    writer.fd = fd;
                    writer.path = *path;
                }
            }
        }
    });
    return file.writer;
}

class WriterLayer final : public log::Layer {
  public:
    void on_event(const log::Event& event) override {
        // Formatting happens outside the lock in a per-thread buffer; a logging call made while
        // this thread is already formatting gets a buffer of its own.
        thread_local std::string buffer;
        thread_local bool busy = false;
        std::string fresh;
        std::string& line = busy ? fresh : buffer;
        const bool owner = !busy;
        busy = true;
        line.clear();
        log::format_line(line, event, log::now_unix_micros());
        LogWriter& writer = open_log_file();
        {
            // One lock spans both writes, so lines from different threads keep the same order on
            // stderr and in the file.
            std::lock_guard lock(writer.mutex);
            write_all(STDERR_FILENO, line.data(), line.size());
            if (writer.fd >= 0) write_all(writer.fd, line.data(), line.size());
        }
        line.clear();
        // Only the outermost call clears the flag. If a nested one did, the next nested call would
        // take the shared buffer while the outer line is still being built in it.
        if (owner) busy = false;
    }
};

std::string capture_backtrace() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::ostringstream out;
    for (int i = 0; i < n; ++i) {
        std::string text = symbols ? symbols[i] : "?";
        // "binary(mangled+0x12) [0x...]": demangle the symbol part when there is one.
        const auto open = text.find('('),
                   plus = text.find('+', open == std::string::npos ? 0 : open);
        // For "app(_Z3foov+0x12)" open is 3 and plus is 11, so the seven characters between them
        // are demangled and the text becomes "app(foo()+0x12)". An empty name, as in "app(+0x12)",
        // is left alone.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = text.substr(open + 1, plus - open - 1);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled) text.replace(open + 1, plus - open - 1, demangled);
            // The demangler allocates its result with malloc, so it is released with free; a null
            // result after a failure is harmless here.
            std::free(demangled);
        }
        out << "  " << i << ": " << text << (i + 1 < n ? "\n" : "");
    }
    // backtrace_symbols returns a single block that holds the strings too, so they must not be
    // freed one by one.
    std::free(symbols);
    return out.str();
}

void log_panic(const PanicInfo& info) {
    const std::string payload = info.payload.value_or("(metinsiz)");
    const std::string where = info.location.file + ":" + std::to_string(info.location.line) + ":" +
                              std::to_string(info.location.column);
    // Checked first so that no backtrace is collected for an event the filter would drop.
    if (log::enabled(log::Level::Error, kLoggingTarget)) {
        log::emit(log::Level::Error, kLoggingTarget,
                  "PANİK " + where + ": " + payload + "\n" + capture_backtrace());
    }
}

std::string read_utf8_or_empty(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    auto text = platform::read_file_bytes(*path);
    if (!text || !utf8::is_valid(*text)) return {};
    return *text;
}

// Drops the front of `text` so at most `limit` bytes stay, never starting inside a character.
void keep_tail(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    // For the six bytes of "abécd" and a limit of 3, offset 3 falls inside the two-byte "é", so
    // the cut moves on to 4 and "cd" remains, one byte under the limit.
    text.erase(0, utf8::boundary_at_or_after(text, text.size() - limit));
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    auto dir = platform::local_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "pelsar-desktop.log";
}

std::optional<std::filesystem::path> previous_log_file_path() {
    auto path = log_file_path();
    if (!path) return std::nullopt;
    // Must give the same name as rotate_log_file: "pelsar-desktop.log" becomes
    // "pelsar-desktop.log.1".
    return path->replace_extension("log.1");
}

void record_log_file_state() {
    ProcessLogFile& file = process_log_file();
    std::call_once(file.state_once, [&file] {
        LogFileState state;
        struct stat st {};
        // If the file does not exist, the default state is still published, so readers can tell
        // "no file" from "not recorded yet".
        if (auto path = log_file_path(); path && ::stat(path->c_str(), &st) == 0) {
            state.existed = true;
            state.size = static_cast<std::uint64_t>(st.st_size);
            state.modified_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        }
        file.state = state;
        file.state_ready.store(true, std::memory_order_release);
    });
}

std::optional<LogFileState> log_file_state() {
    const ProcessLogFile& file = process_log_file();
    if (!file.state_ready.load(std::memory_order_acquire)) return std::nullopt;
    return file.state;
}

void init_logging(std::vector<std::shared_ptr<log::Layer>> extra_layers) {
    log::Filter filter = log::Filter::from_env("PELSAR_LOG", "info");
    std::vector<std::shared_ptr<log::Layer>> layers{make_writer_layer()};
    for (auto& layer : extra_layers) layers.push_back(std::move(layer));
    // A second call ends here in a panic, because the logger can be installed only once.
    if (!log::install(std::move(filter), std::move(layers))) {
        panic("günlük kaydı kurulamadı: başka bir varsayılan zaten kurulu");
    }
    platform::route_glib_logs();

    PanicHook previous = take_panic_hook();
    // The panic is logged before the earlier hook runs, so the record is written even if that hook
    // does not return.
    set_panic_hook([previous](const PanicInfo& info) {
        log_panic(info);
        if (previous) previous(info);
    });

    LogWriter& writer = open_log_file();
    if (writer.path) {
        log::info(kTarget, "günlük dosyası: {}", writer.path->string());
    } else {
        log::warn(kTarget, "günlük dosyası açılamadı; yalnız stderr'e yazılıyor");
    }
}

void rotate_log_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // A file of exactly the limit stays. Only one older file is kept: the previous one is removed
    // and replaced. Errors are ignored, and if the rename fails, logging goes on in the same file.
    if (static_cast<std::uint64_t>(st.st_size) <= kLogRotateAbove) return;
    std::filesystem::path previous = path;
    previous.replace_extension("log.1");
    std::error_code ignored;
    std::filesystem::remove(previous, ignored);
    std::filesystem::rename(path, previous, ignored);
}

std::optional<std::string> last_lines(std::string_view text, std::size_t max_lines) {
    if (text.empty() || max_lines == 0) return std::nullopt;
    // Walk back from the end: the final line may lack its line feed.
    std::vector<std::string_view> lines;
    std::size_t end = text.size();
    // Only one final line feed is dropped, so "a\n\n" still ends with an empty line.
    if (text.back() == '\n') --end;
    while (lines.size() < max_lines) {
        // With end at 0, end - 1 would wrap around and search the whole text again. For "a\nb\n"
        // and one line, end is 3, the line feed is found at 1, and "b" is taken from 2.
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // The separator depends on the position, not only on the text so far, so an empty first
        // line survives: "" and "b" give "\nb".
        if (!out.empty() || it != lines.rbegin()) out += '\n';
        out.append(*it);
    }
    return out;
}

std::optional<std::string> read_log_file(std::size_t max_lines) {
    auto path = log_file_path();
    if (!path) return std::nullopt;
    auto text = platform::read_file_bytes(*path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return last_lines(*text, max_lines);
}

std::optional<std::string> collect_log_for_report(std::size_t max_lines) {
    return collect_previous_run_log(log_file_state(), max_lines);
}

// Cuts this run's lines off. If the file had 1000 bytes at the start and has 1500 now, the first
// 1000 are used. If it has 300 now, it is taken as rotated and the older file is read instead. A
// recorded size of 0 gives no text.
std::optional<std::string> collect_previous_run_log(const std::optional<LogFileState>& state,
                                                    std::size_t max_lines) {
    // Without a recorded earlier file there is nothing to cut, so the current log is read whole.
    if (!state || !state->existed) return read_log_file(max_lines);
    const std::uint64_t size = state->size;
    auto path = log_file_path();
    if (!path) return std::nullopt;
    std::string bytes;
    auto current = platform::read_file_bytes(*path);
    if (current && current->size() >= size) {
        bytes = current->substr(0, static_cast<std::size_t>(size));
    } else if (size > 0) {
        auto previous = previous_log_file_path();
        auto old = previous ? platform::read_file_bytes(*previous) : std::nullopt;
        if (!old) return std::nullopt;
        bytes = std::move(*old);
    }
    // Invalid bytes are replaced here, whereas read_log_file gives nothing for a file that is not
    // valid UTF-8.
    return last_lines(utf8::decode_lossy(bytes), max_lines);
}

std::string session_log_text(std::size_t limit) {
    if (!log_file_path()) return {};
    std::string previous = read_utf8_or_empty(previous_log_file_path());
    const std::string current = read_utf8_or_empty(log_file_path());
    std::string result;
    if (!previous.empty()) {
        // The current session has priority: with a limit of 100 and 30 current bytes, 70 are left
        // for the previous one.
        const std::size_t budget = current.size() >= limit ? 0 : limit - current.size();
        keep_tail(previous, budget);
        result += "===== önceki oturum (pelsar-desktop.log.1) =====\n";
        result += previous;
        result += "\n===== bugünkü oturum (pelsar-desktop.log) =====\n";
    }
    result += current;
    // The headings were not part of the budget, so the text may be too long again. Cutting from
    // the front takes the first heading and the oldest lines before it reaches the current
    // session.
    keep_tail(result, limit);
    return result;
}

std::shared_ptr<log::Layer> make_writer_layer() {
    return std::make_shared<WriterLayer>();
}

account::LogSource log_source() {
    return account::LogSource{
        [] { return log_file_state(); },
        [](std::size_t max_lines) { return collect_log_for_report(max_lines); },
        [](std::size_t limit) { return session_log_text(limit); },
    };
}

}  // namespace pelsar::app
