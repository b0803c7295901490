// The metrics collector: the per-frame bookkeeping of the decode thread and the presenter, and
// a snapshot of full rings (36000 stage samples and decode intervals) — its whole time, how long
// it keeps the decode thread waiting, and what copying and sorting the same values costs (the
// hold a snapshot that sorted under the lock would impose).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "media/metrics.h"

namespace {

using namespace pelsar::stream;
using std::chrono::microseconds;

SubmittedFrame frame(std::uint64_t id) {
    SubmittedFrame f;
    f.id = id;
    f.frame_number = static_cast<std::uint32_t>(id);
    f.host = microseconds(2000 + static_cast<int>(id % 700));
    f.receive = microseconds(300 + static_cast<int>(id % 91));
    f.queue = microseconds(50 + static_cast<int>(id % 13));
    f.submit = microseconds(40 + static_cast<int>(id % 7));
    return f;
}

// Rings filled as by ten minutes at 60 frames a second.
void fill(MetricsCollector& m, Instant& now, std::uint64_t& id) {
    m.metrics_begin({}, now);
    for (std::size_t i = 0; i < MetricsCollector::kStageSamples + 1; ++i) {
        m.metrics_frame_submitted(frame(id), now);
        now += microseconds(16667 - static_cast<int>(id % 300));
        m.metrics_frame_decoded(id, now);
        m.metrics_frame_presented(id, now + microseconds(1500));
        ++id;
    }
}

void BM_PerFrameBookkeeping(benchmark::State& state) {
    MetricsCollector m;
    Instant now{};
    std::uint64_t id = 0;
    fill(m, now, id);
    for (auto _ : state) {
        m.metrics_frame_submitted(frame(id), now);
        now += microseconds(16667);
        m.metrics_frame_decoded(id, now);
        m.metrics_frame_presented(id, now + microseconds(1500));
        ++id;
    }
}
BENCHMARK(BM_PerFrameBookkeeping);

// The whole snapshot, with the longest wait of a thread that takes the collector's lock
// meanwhile (as the decode thread does for every frame).
void BM_SnapshotOfFullRings(benchmark::State& state) {
    MetricsCollector m;
    Instant now{};
    std::uint64_t id = 0;
    fill(m, now, id);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> longest_wait_ns{0};
    std::thread probe([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const auto t = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(m.decoded());
            const auto waited = (std::chrono::steady_clock::now() - t).count();
            if (waited > longest_wait_ns.load()) longest_wait_ns.store(waited);
        }
    });
    for (auto _ : state) benchmark::DoNotOptimize(m.metrics_snapshot(now));
    done = true;
    probe.join();
    state.counters["longest_lock_wait_us"] = static_cast<double>(longest_wait_ns.load()) / 1000.0;
}
BENCHMARK(BM_SnapshotOfFullRings)->Unit(benchmark::kMillisecond);

// Copying and sorting the seven sets of 36000 values and two of 120, the work a snapshot under
// the lock would do while holding it.
void BM_CopyAndSortSameValues(benchmark::State& state) {
    std::vector<std::vector<double>> sets(7, std::vector<double>(36000));
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (std::size_t i = 0; i < sets[s].size(); ++i)
            sets[s][i] = static_cast<double>((i * 7919 + s * 104729) % 3001) / 7.0;
    std::vector<double> small(120, 1.5);
    for (auto _ : state) {
        for (const auto& set : sets) {
            std::vector<double> copy = set;
            std::sort(copy.begin(), copy.end());
            benchmark::DoNotOptimize(copy.data());
        }
        for (int i = 0; i < 2; ++i) {
            std::vector<double> copy = small;
            std::sort(copy.begin(), copy.end());
            benchmark::DoNotOptimize(copy.data());
        }
    }
}
BENCHMARK(BM_CopyAndSortSameValues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
