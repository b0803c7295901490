// What the benches that stream from the fake host share: the host as a child process, the
// connection callbacks that only report failures, the client's run from the shell's window to
// the live stream, and the process's resident sizes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connection/connection_slot.h"
#include "context/app_context.h"
#include "media/metrics.h"
#include "media/video.h"
#include "presenter/presenter.h"
#include "shell/shell.h"
#include "tessaline/stream.h"

extern char** environ;

namespace pelsar::testing {
context::AssetTable surface_assets();
}

namespace pelsar::bench {

// The fake host as a child process sending its test card, its "name=value" lines read from its
// standard output.
struct HostProcess {
    pid_t pid = -1;
    std::map<std::string, std::string> values;

    bool start(const char* program, const std::string& bind, int fps = 60) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string bind_arg = bind;
        std::string fps_arg = std::to_string(fps);
        char* argv[] = {const_cast<char*>(program),
                        const_cast<char*>("--bind"),
                        bind_arg.data(),
                        const_cast<char*>("--test-card"),
                        fps_arg.data(),
                        nullptr};
        const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        FILE* lines = fdopen(out[0], "r");
        char line[512];
        // The last line it prints before serving is the audio port.
        while (lines && std::fgets(line, sizeof line, lines)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const auto eq = text.find('=');
            if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
            if (text.rfind("audio-port=", 0) == 0) break;
        }
        if (lines) std::fclose(lines);
        return values.count("session-url") != 0;
    }
    ~HostProcess() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    tessaline::ServerInformation server() {
        tessaline::ServerInformation s;
        s.address = values["address"];
        std::sscanf(values["app-version"].c_str(), "%d.%d.%d.%d", &s.server_version.major,
                    &s.server_version.minor, &s.server_version.patch, &s.server_version.fourth);
        s.gfe_version = values["gfe-version"];
        s.rtsp_session_url = values["session-url"];
        s.server_codec_mode_support = 0x1;
        return s;
    }
};

class QuietCallbacks final : public tessaline::ConnectionListener,
                             public tessaline::SessionEventHandler {
  public:
    void stage_starting(int) override {}
    void stage_complete(int) override {}
    void stage_failed(int stage, std::int32_t error) override {
        std::fprintf(stderr, "stage %d failed: %d\n", stage, error);
    }
    void connection_started() override {}
    void log_message(const std::string&) override {}
    void connection_status_update(int) override {}
    void set_hdr_mode(bool, std::optional<tessaline::HdrMetadata>) override {}
    void rumble(std::uint16_t, std::uint16_t, std::uint16_t) override {}
    void rumble_triggers(std::uint16_t, std::uint16_t, std::uint16_t) override {}
    void set_motion_event_state(std::uint16_t, std::uint8_t, std::uint16_t) override {}
    void set_adaptive_triggers(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                               const std::array<std::uint8_t, 10>&,
                               const std::array<std::uint8_t, 10>&) override {}
    void set_controller_led(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
    void connection_terminated(std::int32_t code) override {
        std::fprintf(stderr, "connection terminated: %d\n", code);
        terminated = true;
    }
    std::atomic<bool> terminated{false};
};

// The shell with the surface page as its only page; none, with the reason printed, when it does
// not build.
inline std::optional<shell::App> surface_shell() {
    shell::Builder builder;
    auto built = builder.build(context::build_app_context(pelsar::testing::surface_assets()));
    if (!built) {
        std::fprintf(stderr, "shell: %s\n", built.error().c_str());
        return std::nullopt;
    }
    return *built;
}

// What the streaming part of a bench is given: the live connection (it stops it) and what the
// client was set up with.
struct LiveStream {
    shell::App app;
    const stream::PresenterService& presenter;
    stream::ConnectionSlot& slot;
    const QuietCallbacks& callbacks;
    int slices;  // the decoder's slice threads, 1 when it has none
};

struct StreamClientSetUp {
    const char* fake_host = nullptr;
    std::string bind;
    int fps = 60;
    stream::SurfaceRect rect;
    stream::VideoBackendChoice backend = stream::VideoBackendChoice::Auto;
    std::shared_ptr<stream::MetricsCollector> metrics;
    // Wraps the program's decoder before the connection takes it; none keeps it as it is.
    std::function<std::unique_ptr<tessaline::VideoDecoder>(
        std::unique_ptr<stream::FfmpegVideoDecoder>)>
        wrap;
};

// Runs on a thread of its own; returns the task the main thread runs next, whose result is the
// process's exit code.
using Streaming = std::function<std::function<int()>(const LiveStream&)>;

// Starts the fake host, builds the shell, starts the presenter with the set-up's metrics, places
// the surface and starts the connection at 1920×1080 and the set-up's rate, then hands it to
// `streaming`. Returns the exit code.
int run_stream_client(const StreamClientSetUp& setup, const Streaming& streaming);

// A "Vm...:" figure of /proc/self/status in kB; 0 when unreadable.
inline long proc_status_kb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = key;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return 0;
}

// VmHWM in kB; getrusage's ru_maxrss (also kB) where that is unreadable.
inline long peak_rss_kb() {
    if (const long kb = proc_status_kb("VmHWM:")) return kb;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline long current_rss_kb() {
    return proc_status_kb("VmRSS:");
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace pelsar::bench
