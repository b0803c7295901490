// fake-host [--app-version TEXT] [--gfe-version TEXT] [--bind 127.x.y.z] [--test-card FPS]
// Prints its ports as "name=value" lines and serves until SIGINT or SIGTERM. --test-card sends
// the test card (still colour fields and a moving black block) as H.264 at FPS pictures a second
// for as long as a stream lasts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fake_host.h"

int main(int argc, char** argv) {
    pelsar::fakehost::FakeHostConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "fake-host: %s needs a value\n", argv[i]);
            return 2;
        }
        if (arg == "--app-version") {
            config.app_version = argv[++i];
        } else if (arg == "--gfe-version") {
            config.gfe_version = argv[++i];
        } else if (arg == "--bind") {
            config.bind_address = argv[++i];
        } else if (arg == "--test-card") {
            const int fps = std::atoi(argv[++i]);
            if (fps <= 0 || fps > 240) {
                std::fprintf(stderr, "fake-host: --test-card needs 1 to 240 pictures a second\n");
                return 2;
            }
            config.video.enabled = true;
            config.video.test_card = true;
            config.video.frames = 0;
            config.video.send_fps = fps;
        } else {
            std::fprintf(stderr, "fake-host: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    auto host = pelsar::fakehost::FakeHost::start(config);
    if (!host) {
        std::fprintf(stderr, "fake-host: %s\n", host.error().c_str());
        return 1;
    }
    std::printf(
        "app-version=%s\ngfe-version=%s\naddress=%s\nclosing-port=%u\nunreachable-port=%u\nsession-"
        "url=%s\n"
        "control-port=%u\naudio-port=%u\n",
        config.app_version.c_str(), config.gfe_version.c_str(), config.bind_address.c_str(),
        static_cast<unsigned>((*host)->closing_port()),
        static_cast<unsigned>((*host)->unreachable_port()), (*host)->session_url().c_str(),
        static_cast<unsigned>((*host)->control_port()),
        static_cast<unsigned>((*host)->audio().port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
