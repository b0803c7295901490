// Parsing an RTSP reply of 1 MiB made of distinct options, the largest reply a host may send:
// the time must grow with the reply's size, not with the square of its option count.
#include <benchmark/benchmark.h>

#include <string>

#include "rtsp/rtsp_message.h"

using namespace tessaline::core;

namespace {

std::string reply_of_distinct_options(std::size_t size) {
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    for (int i = 0; text.size() < size - 4; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
    text += "\r\n";
    return text;
}

void BM_ParseReplyOfDistinctOptions(benchmark::State& state) {
    const std::string text = reply_of_distinct_options(static_cast<std::size_t>(state.range(0)));
    std::size_t options = 0;
    for (auto _ : state) {
        RtspMessage reply;
        if (rtsp_parse_message(reply, text.data(), text.size()) != kRtspParsed) {
            state.SkipWithError("the reply did not parse");
            return;
        }
        options = reply.options.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["options"] = static_cast<double>(options);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReplyOfDistinctOptions)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
