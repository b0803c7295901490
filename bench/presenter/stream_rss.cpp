// The client side of a 1080p60 stream: the fake host runs in a process of its own and sends its
// test card; this process takes it through the program's engine, the FFmpeg video sink and the
// presenter into a 1280×720 embedded surface, and reports its own peak resident size (VmHWM)
// after the stream. Runs under an X server (stream_rss_vs_budget.sh starts its own). Usage:
// presenter_stream_rss FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/metrics.h"
#include "presenter/presenter.h"
#include "stream_client.h"

using namespace pelsar;
using namespace std::chrono_literals;
using bench::current_rss_kb;
using bench::peak_rss_kb;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    auto metrics = std::make_shared<stream::MetricsCollector>();
    bench::StreamClientSetUp setup;
    setup.fake_host = argv[1];
    setup.bind = argc > 3 ? argv[3] : "127.0.61.1";
    setup.rect = {0, 0, 1280, 720};
    setup.metrics = metrics;
    return bench::run_stream_client(setup, [&](const bench::LiveStream& live) {
        const long before = current_rss_kb();
        const std::uint64_t presented_before = live.presenter.presented_frame_count();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds) &&
               !live.callbacks.terminated)
            std::this_thread::sleep_for(100ms);
        const std::uint64_t presented = live.presenter.presented_frame_count() - presented_before;
        if (auto running = live.slot.take()) running->stop();
        std::printf("stream of %d s: %llu pictures decoded, %llu presented\n", seconds,
                    static_cast<unsigned long long>(metrics->decoded()),
                    static_cast<unsigned long long>(presented));
        std::printf("resident at the stream's start: %.1f MB, at its end: %.1f MB\n",
                    before / 1024.0, current_rss_kb() / 1024.0);
        std::printf("peak RSS 1080p60: %.1f MB\n", peak_rss_kb() / 1024.0);
        std::fflush(stdout);
        const int code = live.callbacks.terminated || presented == 0 ? 1 : 0;
        return std::function<int()>([code] { return code; });
    });
}
