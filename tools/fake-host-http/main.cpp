// fake-host-http: the fake streaming host's HTTP and HTTPS side on loopback, until SIGINT or
// SIGTERM. Usage: fake-host-http [--kind gamestream|sunshine|apollo|foundation]
//                                [--http-port N] [--https-port N] [--bind ADDRESS] [--app-version
//                                V] [--refuse-http-for SECONDS] [--refuse-resume] [--stream]
// When a client pairs, the program prints "pin?" and reads the PIN as one line from standard
// input, as a user would type it at the host. With --stream the streaming side runs beside it:
// every launch or resume starts it anew with that launch's input keys and hands out its session.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "fake_http_host.h"

int main(int argc, char** argv) {
    pelsar::fake_host::HttpHostConfig config;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--refuse-resume") {
            config.refuse_resume = true;
            continue;
        }
        if (arg == "--stream") {
            stream = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "missing value after %s\n", argv[i]);
            return 2;
        }
        ++i;
        if (arg == "--kind") {
            const auto kind = pelsar::fake_host::host_kind_from_name(value);
            if (!kind) {
                std::fprintf(stderr, "unknown host kind: %s\n", value);
                return 2;
            }
            config.kind = *kind;
        } else if (arg == "--http-port") {
            config.http_port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--https-port") {
            config.https_port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--app-version") {
            config.app_version = value;
        } else if (arg == "--bind") {
            config.bind_address = value;
        } else if (arg == "--refuse-http-for") {
            config.http_refuses_for =
                std::chrono::milliseconds(std::strtoul(value, nullptr, 10) * 1000);
        } else {
            std::fprintf(stderr, "unknown option: %s\n", argv[i - 1]);
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask
    std::unique_ptr<pelsar::fakehost::FakeHost> streaming;
    if (stream) {
        config.on_launch = [&streaming, address = config.bind_address](
                               const std::array<std::uint8_t, 16>& key,
                               std::uint32_t key_id) -> std::optional<std::string> {
            streaming.reset();
            pelsar::fakehost::FakeHostConfig side;
            side.bind_address = address;
            side.input_key = key;
            side.input_key_id = key_id;
            side.video.enabled = true;
            side.video.frames = 0;
            auto started = pelsar::fakehost::FakeHost::start(side);
            if (!started) {
                std::fprintf(stderr, "fake-host-http: streaming side: %s\n",
                             started.error().c_str());
                return std::nullopt;
            }
            streaming = std::move(*started);
            return streaming->session_url();
        };
    }
    auto host = pelsar::fake_host::FakeHttpHost::start(config);
    if (!host) {
        std::fprintf(stderr, "fake-host-http: %s\n", host.error().c_str());
        return 1;
    }
    (*host)->set_pin_hook([]() -> std::optional<std::string> {
        std::printf("pin?\n");
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    });
    std::printf("http %u https %u\n", (*host)->http_port(), (*host)->https_port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
