/*
 * Measures the scrubber's throughput on the realistic and the adversarial input, both through one
 * shared timing loop.
 */
#include <benchmark/benchmark.h>

#include "account/scrubber.h"
#include "scrub_inputs.h"

namespace {

void scrub(benchmark::State& state, const std::string& input) {
    for (auto _ : state) benchmark::DoNotOptimize(pelsar::account::scrub_private_text(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_ScrubRealisticLog2MiB(benchmark::State& state) {
    // Static, so the input is built once although the library may call the function several times
    // to settle the iteration count.
    static const std::string input = pelsar::bench::realistic_log();
    scrub(state, input);
}
BENCHMARK(BM_ScrubRealisticLog2MiB)->Unit(benchmark::kMillisecond);

void BM_ScrubAdversarial2MiB(benchmark::State& state) {
    static const std::string input = pelsar::bench::adversarial_text();
    scrub(state, input);
}
BENCHMARK(BM_ScrubAdversarial2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
