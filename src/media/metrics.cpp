/*
 * Follows each frame by its id through three rings: submitting puts it in the pending ring,
 * decoding moves it to the recently decoded ring and adds a timing sample, and presenting moves it
 * to the shown ring. Each move also discards the older entries it passes, so lookups stay short
 * and lost frames get counted at decode. One mutex guards all of this because the decoder,
 * presenter and connection callbacks report separately. A new stream begins by clearing the rings
 * and counters. A snapshot copies plain values under the lock, then computes the statistics, which
 * can be turned into JSON.
 */
#include "media/metrics.h"

#include <algorithm>
#include <cmath>

namespace pelsar::stream {
namespace {

// Clamped at zero, so instants taken out of order by different callers give no negative duration.
Duration since(Instant now, Instant then) {
    return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration{0};
}

// Whole seconds and the rest are converted apart so a long duration keeps its nanoseconds:
// 1,234,567,890 ns becomes 1000 + 234.56789 = 1234.56789 ms.
double to_ms(Duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto ns = (d - s).count();
    return static_cast<double>(s.count()) * 1000.0 + static_cast<double>(ns) / 1e6;
}

double to_s(Duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto ns = (d - s).count();
    return static_cast<double>(s.count()) + static_cast<double>(ns) / 1e9;
}

// Nearest rank over sorted values: v[k - 1], k = ceil(q × n) within 1..n.
double nearest_rank(const std::vector<double>& sorted, double q) {
    // The list must not be empty, or the clamp bounds would cross; both callers return early for
    // that. With 10 values, q = 0.5 gives k = 5 and q = 0.95 gives ceil(9.5) = 10, the largest
    // value.
    const auto n = sorted.size();
    auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
    k = std::clamp<std::size_t>(k, 1, n);
    return sorted[k - 1];
}

// Every value comes from a duration, so all are finite and `<` is a total order.
void sort_total(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
}

// An even count yields the lower middle value, not an average: 1, 2, 3, 4 gives 2.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    sort_total(v);
    return nearest_rank(v, 0.5);
}

// JSON has no notation for NaN or infinity.
json::Ordered number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

json::Ordered to_json(const StageStats& s) {
    return {{"n", s.n},
            {"mean", number(s.mean)},
            {"p50", number(s.p50)},
            {"p95", number(s.p95)},
            {"p99", number(s.p99)},
            {"max", number(s.max)}};
}

}  // namespace

StageStats stage_stats(std::vector<double> values) {
    StageStats s;
    if (values.empty()) return s;
    // The ranks and the maximum below all rely on this order. For 4, 1, 10 the mean is 5, p50 is
    // the second value, 4, and p95, p99 and max are 10.
    sort_total(values);
    s.n = values.size();
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    s.p50 = nearest_rank(values, 0.5);
    s.p95 = nearest_rank(values, 0.95);
    s.p99 = nearest_rank(values, 0.99);
    s.max = values.back();
    return s;
}

json::Ordered to_json(const MetricsSummary& m) {
    json::Ordered pipeline = nullptr;
    if (m.pipeline) {
        const auto& p = *m.pipeline;
        pipeline = {
            {"codec", p.codec},
            {"decoder", p.decoder},
            {"sink", p.sink},
            {"width", p.width},
            {"height", p.height},
            {"redraw_rate", p.redraw_rate},
            {"decoder_output_caps", p.decoder_output_caps ? json::Ordered(*p.decoder_output_caps)
                                                          : json::Ordered(nullptr)},
            {"gpu_memory", p.gpu_memory ? json::Ordered(*p.gpu_memory) : json::Ordered(nullptr)}};
    }
    const auto& f = m.frames;
    const auto& st = m.stages_ms;
    return {
        {"duration_s", number(m.duration_s)},
        {"recent",
         {{"fps", number(m.recent.fps)},
          {"latency_ms", number(m.recent.latency_ms)},
          {"network_ms", number(m.recent.network_ms)},
          {"present_ms", number(m.recent.present_ms)},
          {"decode_ms", number(m.recent.decode_ms)}}},
        {"pipeline", pipeline},
        {"first_frame_ms", m.first_frame_ms ? number(*m.first_frame_ms) : json::Ordered(nullptr)},
        {"frames",
         {{"submitted", f.submitted},
          {"decoded", f.decoded},
          {"dropped_awaiting_idr", f.dropped_awaiting_idr},
          {"dropped_in_decoder", f.dropped_in_decoder},
          {"missing", f.missing},
          {"idr_requests", f.idr_requests},
          {"decoded_per_second", number(f.decoded_per_second)}}},
        {"stages_ms",
         {{"host", to_json(st.host)},
          {"receive", to_json(st.receive)},
          {"queue", to_json(st.queue)},
          {"submit", to_json(st.submit)},
          {"decode", to_json(st.decode)},
          {"client_total", to_json(st.client_total)},
          {"decode_interval", to_json(st.decode_interval)}}},
    };
}

MetricsCollector::MetricsCollector() = default;

// Emptying the pending and decoded rings means a late report for a frame of the previous stream
// finds no match and is ignored. The road observer is left in place, so it carries over from
// stream to stream.
void MetricsCollector::metrics_begin(PipelineInfo pipeline, Instant now) {
    std::lock_guard lock(mutex_);
    recent_decoded_.clear_and_release();
    shown_.clear_and_release();
    pending_.clear_and_release();
    stage_samples_.clear_and_release();
    decode_intervals_.clear_and_release();
    pipeline_ = std::move(pipeline);
    last_frame_number_.reset();
    round_trip_.reset();
    started_at_ = now;
    ended_at_.reset();
    first_frame_latency_.reset();
    last_decoded_at_.reset();
    submitted_ = decoded_ = dropped_awaiting_idr_ = dropped_in_decoder_ = missing_ = idr_requests_ =
        0;
    connection_poor_ = false;
}

void MetricsCollector::metrics_frame_submitted(const SubmittedFrame& frame, Instant now) {
    std::lock_guard lock(mutex_);
    ++submitted_;
    // Only a jump forward counts: 14 after 10 adds 14 - 10 - 1 = 3. The first frame has nothing to
    // compare with, and an equal or lower number adds nothing but still becomes the new reference.
    if (last_frame_number_ && frame.frame_number > *last_frame_number_)
        missing_ += frame.frame_number - *last_frame_number_ - 1;
    last_frame_number_ = frame.frame_number;
    // A push onto a full ring would discard the oldest entry silently, so it is removed here first
    // and counted as dropped.
    if (pending_.full()) {
        pending_.pop(1);
        ++dropped_in_decoder_;
    }
    pending_.push({frame.host, frame.receive, frame.queue, frame.id, now, frame.submit});
}

void MetricsCollector::metrics_frame_decoded(std::uint64_t id, Instant now) {
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    while (i < pending_.size() && pending_[i].id != id) ++i;
    // An id that is no longer pending changes nothing, not even the decoded count.
    if (i == pending_.size()) return;
    // Copied because popping frees the slot for reuse.
    const Pending match = pending_[i];
    pending_.pop_through(i);
    // The i entries ahead of the match were submitted earlier and gave no picture. With 5, 6, 7
    // pending and 7 decoded, i is 2 and two frames count as dropped; a later report for 5 would
    // find nothing.
    dropped_in_decoder_ += i;
    ++decoded_;
    if (!first_frame_latency_ && started_at_) first_frame_latency_ = since(now, *started_at_);
    // The first picture has no predecessor, so there is one interval fewer than pictures until the
    // rings fill.
    if (last_decoded_at_) decode_intervals_.push(since(now, *last_decoded_at_));
    last_decoded_at_ = now;
    // The engine completed the frame `queue` before the submit began, `submit` before it ended.
    const Instant completed_at = match.submitted_at - match.queue - match.submit;
    const Duration decode = since(now, match.submitted_at);
    // A missing host time counts as zero here, while the stage sample below keeps it missing so
    // that it cannot pull down the host statistics. Host 5, receive 1, queue 2, submit 1 and
    // decode 4 ms make 13 ms.
    const Duration latency =
        match.host.value_or(Duration{0}) + match.receive + match.queue + match.submit + decode;
    recent_decoded_.push({id, now, completed_at, match.submitted_at, latency, decode});
    stage_samples_.push({match.host, match.receive, match.queue, match.submit, decode});
}

void MetricsCollector::metrics_set_decoder_output(std::string caps, bool gpu_memory) {
    std::lock_guard lock(mutex_);
    // Only a begun stream has a pipeline to complete.
    if (!pipeline_) return;
    pipeline_->decoder_output_caps = std::move(caps);
    pipeline_->gpu_memory = gpu_memory;
}

void MetricsCollector::metrics_frame_presented(std::uint64_t id, Instant now,
                                               std::optional<Instant> draw_began) {
    std::shared_ptr<const FrameRoadObserver> observer;
    FrameRoad road;
    {
        std::lock_guard lock(mutex_);
        std::size_t i = 0;
        while (i < recent_decoded_.size() && recent_decoded_[i].id != id) ++i;
        // Showing the same picture again ends here, since its entry was removed the first time;
        // redraws therefore raise neither the fps nor the observer's calls.
        if (i == recent_decoded_.size()) return;
        const Recent shown = recent_decoded_[i];
        // Older decoded pictures go too: they were passed over for this one and are not counted
        // anywhere.
        recent_decoded_.pop_through(i);
        shown_.push({now, shown.latency, shown.decode, since(now, shown.decoded_at)});
        observer = road_observer_;
        road = {id, shown.completed_at, shown.submitted_at, shown.decoded_at, draw_began, now};
    }
    // Called after the lock is released, so the observer may call back into the collector without
    // deadlock. The shared pointer keeps the function alive if another thread replaces it
    // meanwhile; the old one may then still run for this frame.
    if (observer) (*observer)(road);
}

void MetricsCollector::set_frame_road_observer(FrameRoadObserver observer) {
    std::lock_guard lock(mutex_);
    // An empty function is stored as null, so testing the pointer is enough before a call.
    road_observer_ =
        observer ? std::make_shared<const FrameRoadObserver>(std::move(observer)) : nullptr;
}

void MetricsCollector::metrics_mark_end(Instant now) {
    std::lock_guard lock(mutex_);
    // Freezes the duration, and with it the average decode rate, until the next stream begins.
    ended_at_ = now;
}

void MetricsCollector::add_dropped_awaiting_idr(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    dropped_awaiting_idr_ += count;
}

void MetricsCollector::add_idr_requests(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    idr_requests_ += count;
}

void MetricsCollector::set_connection_poor(bool poor) {
    std::lock_guard lock(mutex_);
    connection_poor_ = poor;
}

void MetricsCollector::set_round_trip(std::optional<Duration> round_trip) {
    std::lock_guard lock(mutex_);
    round_trip_ = round_trip;
}

std::uint64_t MetricsCollector::decoded() const {
    std::lock_guard lock(mutex_);
    return decoded_;
}

bool MetricsCollector::metrics_stalled(Instant now, Duration limit) const {
    std::lock_guard lock(mutex_);
    // Every condition must hold: a stream without a first picture, or a still one on a good
    // connection, is not stalled.
    return decoded_ > 0 && connection_poor_ && last_decoded_at_ &&
           since(now, *last_decoded_at_) >= limit;
}

// What the snapshot takes out under the lock: plain values, sorted afterwards.
struct MetricsCollector::Copy {
    // The host list can be shorter than the other stage lists, as frames without a host time are
    // left out of it.
    std::vector<double> host, receive, queue, submit, decode, client_total, intervals;
    std::vector<double> recent_latency, recent_decode, recent_present;
};

MetricsSummary MetricsCollector::metrics_snapshot(Instant now) const {
    MetricsSummary m;
    Copy c;
    std::optional<Duration> round_trip;
    {
        std::lock_guard lock(mutex_);
        if (started_at_) m.duration_s = to_s(since(ended_at_.value_or(now), *started_at_));
        const std::size_t n_stage = stage_samples_.size();
        c.host.reserve(n_stage);
        c.receive.reserve(n_stage);
        c.queue.reserve(n_stage);
        c.submit.reserve(n_stage);
        c.decode.reserve(n_stage);
        c.client_total.reserve(n_stage);
        for (std::size_t i = 0; i < n_stage; ++i) {
            const StageSample& s = stage_samples_[i];
            const Duration client = s.receive + s.queue + s.submit + s.decode;
            if (s.host) c.host.push_back(to_ms(*s.host));
            c.receive.push_back(to_ms(s.receive));
            c.queue.push_back(to_ms(s.queue));
            c.submit.push_back(to_ms(s.submit));
            c.decode.push_back(to_ms(s.decode));
            c.client_total.push_back(to_ms(client));
        }
        c.intervals.reserve(decode_intervals_.size());
        for (std::size_t i = 0; i < decode_intervals_.size(); ++i)
            c.intervals.push_back(to_ms(decode_intervals_[i]));
        // The pictures shown in the last second, newest first.
        for (std::size_t i = shown_.size(); i-- > 0;) {
            const Shown& p = shown_[i];
            // Another thread may have shown a picture after the caller took `now`; it is skipped,
            // and the search goes on to older ones.
            if (p.at > now) continue;
            // Going from newest to oldest, the first picture outside the span ends the search. One
            // shown 999 ms ago counts, one shown exactly 1 s ago does not.
            if (now - p.at >= kRecentSpan) break;
            c.recent_latency.push_back(to_ms(p.latency));
            c.recent_decode.push_back(to_ms(p.decode));
            c.recent_present.push_back(to_ms(p.present));
        }
        round_trip = round_trip_;
        m.pipeline = pipeline_;
        if (first_frame_latency_) m.first_frame_ms = to_ms(*first_frame_latency_);
        // The last field, the decode rate, is filled in after the lock is released.
        m.frames = {submitted_,    decoded_, dropped_awaiting_idr_, dropped_in_decoder_, missing_,
                    idr_requests_, 0};
    }
    // The span is one second, so the count is already the rate; the ring's capacity caps it at
    // 512.
    m.recent.fps = static_cast<double>(c.recent_latency.size());
    m.recent.network_ms = round_trip ? to_ms(*round_trip) / 2 : 0;
    if (!c.recent_latency.empty()) {
        m.recent.decode_ms = median(std::move(c.recent_decode));
        m.recent.present_ms = median(std::move(c.recent_present));
        // Needs the network and present figures set above. A median latency of 13 ms, a round trip
        // of 8 ms and a present time of 3 ms give 13 + 4 + 3 = 20 ms.
        m.recent.latency_ms =
            median(std::move(c.recent_latency)) + m.recent.network_ms + m.recent.present_ms;
    }
    // An average over the whole stream, unlike the recent fps; zero duration is tested to avoid
    // dividing by it.
    m.frames.decoded_per_second =
        m.duration_s > 0 ? static_cast<double>(m.frames.decoded) / m.duration_s : 0;
    m.stages_ms.host = stage_stats(std::move(c.host));
    m.stages_ms.receive = stage_stats(std::move(c.receive));
    m.stages_ms.queue = stage_stats(std::move(c.queue));
    m.stages_ms.submit = stage_stats(std::move(c.submit));
    m.stages_ms.decode = stage_stats(std::move(c.decode));
    m.stages_ms.client_total = stage_stats(std::move(c.client_total));
    m.stages_ms.decode_interval = stage_stats(std::move(c.intervals));
    return m;
}

}  // namespace pelsar::stream
