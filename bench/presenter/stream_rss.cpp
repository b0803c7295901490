// The client side of a 1080p60 stream: the fake host runs in a process of its own and sends its
// test card; this process takes it through the program's engine, the FFmpeg video sink and the
// presenter into a 1280×720 embedded surface, and reports its own peak resident size (VmHWM)
// after the stream. Runs under an X server (stream_rss_1080p60.sh starts its own). Usage:
// presenter_stream_rss FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "context/app_context.h"
#include "shell/shell.h"
#include "stream/connection_slot.h"
#include "stream/metrics.h"
#include "stream/presenter.h"
#include "stream/surface_window.h"
#include "stream/tessaline_engine.h"
#include "stream/video.h"

extern char** environ;

namespace pelsar::testing {
context::AssetTable surface_assets();
}

using namespace pelsar;
using namespace std::chrono_literals;

namespace {

constexpr stream::SurfaceRect kRect{0, 0, 1280, 720};

// The fake host as a child process, its "name=value" lines read from its standard output.
struct HostProcess {
    pid_t pid = -1;
    std::map<std::string, std::string> values;

    bool start(const char* program, const std::string& bind) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string bind_arg = bind;
        char* argv[] = {
            const_cast<char*>(program),       const_cast<char*>("--bind"), bind_arg.data(),
            const_cast<char*>("--test-card"), const_cast<char*>("60"),     nullptr};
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
};

tessaline::ServerVersion parse_version(const std::string& text) {
    tessaline::ServerVersion v;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &v.major, &v.minor, &v.patch, &v.fourth);
    return v;
}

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

// VmHWM in kB from /proc/self/status; getrusage's ru_maxrss (also kB) where that is unreadable.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long current_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::string bind = argc > 3 ? argv[3] : "127.0.61.1";

    HostProcess host;
    if (!host.start(argv[1], bind)) {
        std::fprintf(stderr, "fake host did not start\n");
        return 1;
    }

    shell::Builder builder;
    auto built = builder.build(context::build_app_context(pelsar::testing::surface_assets()));
    if (!built) {
        std::fprintf(stderr, "shell: %s\n", built.error().c_str());
        return 1;
    }
    shell::App app = *built;
    auto slot = std::make_shared<stream::ConnectionSlot>();
    auto metrics = std::make_shared<stream::MetricsCollector>();
    stream::start_presenter(app, stream::PresenterStart{slot, {}, {}, metrics});

    int code = 0;
    std::thread driver;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEvent::Kind::Ready) return;
        (void)a.post_to_main_thread([&, a]() mutable {
            if (auto placed = stream::place_surface(a, kRect, true); !placed) {
                std::fprintf(stderr, "surface: %s\n", placed.error().c_str());
                code = 1;
                a.exit(1);
                return;
            }
            // The connection start blocks for its set-up, so it runs off the main thread, where
            // the presenter's steps must go on.
            driver = std::thread([&, a]() mutable {
                auto finish = [&](int c) {
                    code = c;
                    (void)a.post_to_main_thread([a]() mutable { a.exit(0); });
                };
                auto engine = stream::tessaline_engine();
                if (!engine) {
                    std::fprintf(stderr, "engine: %s\n", engine.error().debug().c_str());
                    return finish(1);
                }
                auto decoder = stream::new_video_decoder(metrics, stream::VideoBackendChoice::Auto,
                                                         kRect.width * kRect.height);
                if (!decoder) {
                    std::fprintf(stderr, "decoder: %s\n", decoder.error().c_str());
                    return finish(1);
                }
                tessaline::ServerInformation server;
                server.address = host.values["address"];
                server.server_version = parse_version(host.values["app-version"]);
                server.gfe_version = host.values["gfe-version"];
                server.rtsp_session_url = host.values["session-url"];
                server.server_codec_mode_support = 0x1;
                tessaline::StreamConfiguration config;
                config.width = 1920;
                config.height = 1080;
                config.fps = 60;
                config.bitrate_kbps = 20000;
                config.packet_size = 1392;
                config.supported_video_formats = 0x1;
                config.refresh_rate_x100 = 6000;
                auto callbacks = std::make_shared<QuietCallbacks>();
                auto connection = (*engine)->start_connection(stream::ConnectionStart{
                    server, config, callbacks, callbacks, std::move(*decoder), nullptr});
                if (!connection) {
                    std::fprintf(stderr, "connection: %s\n", connection.error().debug().c_str());
                    return finish(1);
                }
                slot->store(std::move(*connection));
                const long before = current_rss_kb();
                const std::uint64_t presented_before = stream::presented_frame_count();
                const auto start = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds) &&
                       !callbacks->terminated)
                    std::this_thread::sleep_for(100ms);
                const std::uint64_t presented = stream::presented_frame_count() - presented_before;
                if (auto running = slot->take()) running->stop();
                std::printf("stream of %d s: %llu pictures decoded, %llu presented\n", seconds,
                            static_cast<unsigned long long>(metrics->decoded()),
                            static_cast<unsigned long long>(presented));
                std::printf("resident at the stream's start: %.1f MB, at its end: %.1f MB\n",
                            before / 1024.0, current_rss_kb() / 1024.0);
                std::printf("peak RSS 1080p60: %.1f MB\n", peak_rss_kb() / 1024.0);
                std::fflush(stdout);
                finish(callbacks->terminated || presented == 0 ? 1 : 0);
            });
        });
    });
    if (driver.joinable()) driver.join();
    return code;
}
