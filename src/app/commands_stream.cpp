// Stream start and stop, phase, metrics, host audio and the stored hosts and sessions.
#include "app/commands.h"
#include "stream/host_trust.h"
#include "stream/manager.h"
#include "stream/session.h"

namespace pelsar::app {
namespace {

using stream::StreamManager;

// Gives shared ownership of the manager, which lets the pool jobs below keep it after the command
// body has returned.
auto manager_of(const IpcCall& call, DispatchRuntime& runtime) {
    return managed_state<StreamManager>(runtime, call.command, "manager");
}

// The start epoch is captured when the task first runs; the start itself blocks a pool thread.
Reply stream_start(const IpcCall& call, DispatchRuntime& runtime) {
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    // The target is read and checked here, before any pool work, so a malformed one is refused
    // without taking a pool thread.
    auto record = call.args.record(call.command, "target");
    if (!record) return fail_with(record);
    auto target = stream::read_stream_target(**record);
    if (!target) return tl::unexpected(IpcArgs::invalid(call.command, "target", target.error()));
    // Taken before the job is queued. If a stop advances the epoch while the job still waits for a
    // pool thread, the start carries the older capture and can tell that it was overtaken;
    // capturing inside the job would miss that stop.
    const stream::EpochCapture epoch = (*manager)->capture_start_epoch();
    // The job owns its manager pointer, target and epoch, because this body's locals are gone by
    // the time it runs.
    return Reply::on_pool([manager = *manager, target = std::move(*target), epoch] {
        auto started = stream::start_stream(manager, target, epoch);
        if (!started) return Answer(tl::unexpected(started.error().text()));
        return null_answer();
    });
}

// The start epoch moves first, so a start in progress gives up at its next check.
Reply stream_stop(const IpcCall& call, DispatchRuntime& runtime) {
    // Everything that can fail is done before the epoch moves, so a malformed stop leaves a start
    // in progress alone.
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    auto end_session = call.args.optional_boolean(call.command, "endSession");
    if (!end_session) return fail_with(end_session);
    auto host = call.args.optional_text(call.command, "host");
    if (!host) return fail_with(host);
    (*manager)->advance_start_epoch();
    // A missing endSession counts as false, while a missing host is handed on as absent rather
    // than replaced by a default.
    return Reply::on_pool(
        [manager = *manager, end = end_session->value_or(false), host = std::move(*host)] {
            stream::stop_stream(*manager, end, host, std::nullopt);
            return null_answer();
        });
}

Reply stream_phase(const IpcCall& call, DispatchRuntime& runtime) {
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    return stream::to_json((*manager)->current_phase());
}

// The snapshot is built and converted within the call, so each request gets fresh figures.
Reply stream_metrics(const IpcCall& call, DispatchRuntime& runtime) {
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    return stream::to_json(stream::stream_metrics_snapshot(**manager));
}

// Unknown, too, while no stream manager exists.
Reply stream_host_audio(const IpcCall& call, DispatchRuntime& runtime) {
    // Unlike in the other commands, a failed lookup is not returned as an error but folded into
    // Unknown, so the caller gets a text in both cases.
    auto manager = manager_of(call, runtime);
    const stream::HostAudioPresence presence =
        manager ? (*manager)->current_stream().host_audio() : stream::HostAudioPresence::Unknown;
    return json::Ordered(std::string(stream::host_audio_text(presence)));
}

// forget_session gives no result to check, so the answer is null once the manager and host are
// found; stream_forget_host below can also fail in the work itself.
Reply stream_forget_session(const IpcCall& call, DispatchRuntime& runtime) {
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    auto host = call.args.text(call.command, "host");
    if (!host) return fail_with(host);
    stream::forget_session(**manager, *host);
    return null_answer();
}

Reply stream_forget_host(const IpcCall& call, DispatchRuntime& runtime) {
    auto manager = manager_of(call, runtime);
    if (!manager) return fail_with(manager);
    auto host = call.args.text(call.command, "host");
    if (!host) return fail_with(host);
    // The error text is passed on as it is, so the caller learns that the host was not forgotten.
    if (auto forgotten = stream::forget_host(**manager, *host); !forgotten)
        return tl::unexpected(forgotten.error());
    return null_answer();
}

// Start and stop are Task rows whose bodies return a pool job: the epoch step runs in the task and
// only the blocking part reaches the pool. As TaskAndPool rows, the epoch step too would wait for
// a free pool thread.
constexpr CommandRow kRows[] = {
    {"stream_start", Runs::Task, stream_start},
    {"stream_stop", Runs::Task, stream_stop},
    {"stream_phase", Runs::Main, stream_phase},
    {"stream_metrics", Runs::Main, stream_metrics},
    {"stream_host_audio", Runs::Main, stream_host_audio},
    {"stream_forget_session", Runs::Main, stream_forget_session},
    {"stream_forget_host", Runs::Main, stream_forget_host},
};

}  // namespace

std::span<const CommandRow> stream_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
