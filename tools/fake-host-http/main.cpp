// fake-host-http: the fake streaming host's HTTP and HTTPS side on loopback, until SIGINT or
// SIGTERM. Usage: fake-host-http [--kind gamestream|sunshine|apollo|foundation]
//                                [--http-port N] [--https-port N] [--bind ADDRESS] [--app-version
//                                V] [--refuse-http-for SECONDS] [--refuse-resume]
//                                [--standard-ports] [--pin-file PATH]
//                                [--stream [--test-card FPS] [--black]]
// When a client pairs, the program prints "pin?" and reads the PIN as one line from standard
// input, as a user would type it at the host, or with --pin-file from PATH (up to 60 s for a line
// ended by "\n"; the file is removed once read). Each pairing ends with "paired" or
// "pairing failed: <why>" on standard output. With --stream the streaming side runs beside it:
// every launch or resume starts it anew with that launch's input keys and hands out its session;
// --test-card sends the test card at FPS pictures a second, --black black pictures. Every input
// event the streaming side decodes is printed as one line, "input: " and its text form
// ("input: key 0x41 3 0", "input: move 3 -2"; input_events.h).
// --standard-ports serves on the ports a client reaches a host at: HTTP 47989, HTTPS 47984, RTSP
// 48010 (TCP), video 47998, control 47999 and audio 48000 (UDP). Once it serves it prints
// "http H https S"; a port it cannot take ends it with one line on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "fake_http_host.h"
#include "input_events.h"
#include "pin_file.h"

namespace {

constexpr auto kPinWait = std::chrono::seconds(60);

struct StreamingPorts {
    std::uint16_t rtsp = 0, video = 0, control = 0, audio = 0;
};

}  // namespace

int main(int argc, char** argv) {
    pelsar::fakehost::HttpHostConfig config;
    bool stream = false;
    bool black = false;
    int test_card_fps = 0;
    std::optional<std::string> pin_path;
    StreamingPorts ports;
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
        if (arg == "--black") {
            black = true;
            continue;
        }
        if (arg == "--standard-ports") {
            config.http_port = 47989;
            config.https_port = 47984;
            ports = {48010, 47998, 47999, 48000};
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "missing value after %s\n", argv[i]);
            return 2;
        }
        ++i;
        if (arg == "--kind") {
            const auto kind = pelsar::fakehost::host_kind_from_name(value);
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
        } else if (arg == "--pin-file") {
            pin_path = value;
        } else if (arg == "--test-card") {
            test_card_fps = std::atoi(value);
            if (test_card_fps <= 0 || test_card_fps > 240) {
                std::fprintf(stderr, "--test-card needs 1 to 240 pictures a second\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option: %s\n", argv[i - 1]);
            return 2;
        }
    }
    if (!stream && (black || test_card_fps > 0)) {
        std::fprintf(stderr, "--test-card and --black need --stream\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

    // The streaming side as a launch with these keys starts it. The old side is gone before the
    // new one binds, so fixed ports are taken again at once.
    std::unique_ptr<pelsar::fakehost::FakeHost> streaming;
    const auto start_streaming = [&](const std::array<std::uint8_t, 16>& key,
                                     std::uint32_t key_id) -> std::optional<std::string> {
        streaming.reset();
        pelsar::fakehost::FakeHostConfig side;
        side.bind_address = config.bind_address;
        side.input_key = key;
        side.input_key_id = key_id;
        side.rtsp_port = ports.rtsp;
        side.video_port = ports.video;
        side.control_port = ports.control;
        side.audio_port = ports.audio;
        side.video.enabled = true;
        side.video.frames = 0;
        side.video.black = black;
        if (test_card_fps > 0) {
            side.video.test_card = true;
            side.video.send_fps = test_card_fps;
        }
        side.on_input = [](const pelsar::fakehost::Bytes& packet) {
            const std::string text = pelsar::fakehost::read_input_event(packet).text();
            std::printf("input: %s\n", text.c_str());
            std::fflush(stdout);
        };
        auto started = pelsar::fakehost::FakeHost::start(side);
        if (!started) {
            std::fprintf(stderr, "fake-host-http: streaming side: %s\n", started.error().c_str());
            return std::nullopt;
        }
        streaming = std::move(*started);
        return streaming->session_url();
    };
    if (stream) {
        // A side stands from the start, so its ports are this host's before any launch.
        if (!start_streaming({}, 0)) return 1;
        config.on_launch = start_streaming;
    }
    std::optional<pelsar::fakehost::PinFile> pin_file;
    if (pin_path) {
        pin_file.emplace(*pin_path, kPinWait);
        pin_file->discard_stale();
    }
    auto host = pelsar::fakehost::FakeHttpHost::start(config);
    if (!host) {
        std::fprintf(stderr, "fake-host-http: %s\n", host.error().c_str());
        return 1;
    }
    (*host)->set_pin_hook([&pin_file]() -> std::optional<std::string> {
        std::printf("pin?\n");
        std::fflush(stdout);
        if (pin_file) return pin_file->wait();
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    });
    (*host)->set_pairing_observer([](const pelsar::fakehost::PairingOutcome& outcome) {
        if (outcome.paired) {
            std::printf("paired\n");
        } else {
            std::printf("pairing failed: %s\n", outcome.why.c_str());
        }
        std::fflush(stdout);
    });
    std::printf("http %u https %u\n", (*host)->http_port(), (*host)->https_port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    if (pin_file) pin_file->cancel();  // a pairing waiting for its PIN lets the host stop
    host->reset();
    return 0;
}
