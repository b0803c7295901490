// The one stream state of the program (managed state `manager`): the stream data folder, the
// phase reporter, the connection slot, the metrics collector, which stream is current, the locks
// and the start epoch that keep starts and stops apart, the last target, the host-client cache
// and the stream's own threads (the stall watch, the stop of a termination). Start and stop are
// in start.cpp and stop.cpp; session opening and pairing come in as two callables.
//
// Lock order inside a stop: last target; connection lock, then connection slot, then the
// metrics collector; host-client cache; phase cell. A start holds the operation lock for its
// whole run and takes the others one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/thread.h"
#include "connection/connection_slot.h"
#include "connection/current_stream.h"
#include "connection/engine.h"
#include "media/metrics.h"
#include "stream/callbacks.h"
#include "stream/phase.h"
#include "stream/services.h"
#include "stream/stream_error.h"
#include "stream/target.h"

namespace tessaline::host {
class HostClient;
}

namespace pelsar::stream {

class StreamManager;

// The start epoch as a start captured it: a start whose counter moved on is abandoned. A capture
// without a counter never counts as abandoned.
struct EpochCapture {
    std::shared_ptr<const std::atomic<std::uint64_t>> counter;
    std::uint64_t value = 0;
};
// Abandoned when the counter moved on.
tl::expected<void, StreamError> check_setup_abandoned(const EpochCapture& capture);

// Time for the stall watch and the start's waits; tests put a clock of their own.
struct StreamClock {
    std::function<Instant()> now = [] { return Clock::now(); };
    std::function<void(Duration)> sleep;  // empty: the calling thread sleeps
};

// What a session opening and a pairing get from the start.
struct OpenRequest {
    StreamManager& manager;
    const StreamTarget& target;
    const TerminateCallback& terminate;
    const EpochCapture& epoch;
};
using SessionOpener = std::function<tl::expected<void, StreamError>(const OpenRequest&)>;

struct PairRequest {
    StreamManager& manager;
    const StreamTarget& target;
    const EpochCapture& epoch;
};
using PairingRunner = std::function<tl::expected<void, StreamError>(const PairRequest&)>;

// Ends the host's session at a stop with end of session (GameStream /cancel).
using HostSessionEnder = std::function<tl::expected<void, std::string>(
    const std::filesystem::path& stream_dir, const StreamTarget& target)>;

// Every part but the engine must be given: the manager's constructor ends the program with a
// panic naming a missing one.
struct StreamManagerParts {
    std::filesystem::path stream_dir;
    PhaseEmitter emit_phase;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<const StreamServices> services;
    SessionOpener open_session;
    PairingRunner pair_with_pin;
    HostSessionEnder end_host_session;
    StreamClock clock;
};

class StreamManager {
  public:
    using HostClientPtr = std::shared_ptr<tessaline::host::HostClient>;

    explicit StreamManager(StreamManagerParts parts);
    // Retires the manager's threads.
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    const std::filesystem::path& stream_dir() const { return stream_dir_; }
    const PhaseReporter& phase_reporter() const { return phase_reporter_; }
    void set_phase(const StreamPhase& phase) const { phase_reporter_.set(phase); }
    StreamPhase current_phase() const { return phase_reporter_.current(); }

    const std::shared_ptr<ConnectionSlot>& connection_slot() const { return connection_slot_; }
    const std::shared_ptr<MetricsCollector>& metrics() const { return metrics_; }
    // None when the engine instance could not be had.
    const std::shared_ptr<Engine>& engine() const { return engine_; }
    const StreamServices& services() const { return *services_; }
    // For callbacks that may outlive a call into the manager.
    const std::shared_ptr<const StreamServices>& shared_services() const { return services_; }
    const StreamClock& clock() const { return clock_; }
    void sleep_for(Duration duration) const;

    // The stream_stop command advances it before its stop runs.
    EpochCapture capture_start_epoch() const { return {start_epoch_, start_epoch_->load()}; }
    void advance_start_epoch() { start_epoch_->fetch_add(1); }

    // A start begins the stream, every stop ends it.
    CurrentStream& current_stream() const { return *current_stream_; }

    // Runs `body` on a named thread of the manager's own; the error text when none could be
    // made or the threads are retired. Bodies reach the manager by reference: it outlives them.
    tl::expected<void, std::string> spawn(std::string name, std::function<void()> body) const;
    // Threads of the manager's whose body has not returned.
    std::size_t threads_running() const { return threads_.running(); }
    // The owner's retirement at shutdown: the current stream's threads end (the stream's
    // connection stays as it is) and are joined; no thread starts afterwards.
    void retire_threads();

    void set_last_target(const StreamTarget& target);
    std::optional<StreamTarget> last_target() const;

    // Held by a stop while it takes the connection out and stops it; an opening passes through
    // it before it starts a connection.
    std::mutex& connection_lock() const { return connection_lock_; }
    std::mutex& operation_lock() const { return operation_lock_; }

    // The host-client cache, keyed by the target's host byte for byte.
    HostClientPtr cached_host_client(const std::string& host) const;
    void store_host_client(const std::string& host, HostClientPtr client);
    // True when the cache held exactly this host and dropped it.
    bool forget_host_client(const std::string& host);

    // The session opening and pairing the start runs, and the host session end of a stop.
    tl::expected<void, StreamError> open_session(const OpenRequest& request) const;
    tl::expected<void, StreamError> pair_with_pin(const PairRequest& request) const;
    tl::expected<void, std::string> end_host_session(const StreamTarget& target) const;

  private:
    const std::filesystem::path stream_dir_;
    PhaseReporter phase_reporter_;
    std::shared_ptr<ConnectionSlot> connection_slot_;
    std::shared_ptr<MetricsCollector> metrics_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<const StreamServices> services_;
    SessionOpener open_session_;
    PairingRunner pair_with_pin_;
    HostSessionEnder end_host_session_;
    StreamClock clock_;

    mutable std::mutex operation_lock_;
    std::shared_ptr<std::atomic<std::uint64_t>> start_epoch_;
    mutable std::mutex last_target_mutex_;
    std::optional<StreamTarget> last_target_;
    std::shared_ptr<CurrentStream> current_stream_;
    mutable std::mutex host_clients_mutex_;
    std::map<std::string, HostClientPtr, std::less<>> host_clients_;
    mutable std::mutex connection_lock_;
    // Last: its threads are joined before anything they use goes.
    mutable ThreadGroup threads_;
};

// Builds the manager at window set-up: the stream folder under the application data folder,
// and the presenter started with the connection slot, the two emitters and the metrics.
// Fails when the application data folder is unknown.
struct StreamManagerInit {
    std::optional<std::filesystem::path> app_data_dir;
    PhaseEmitter emit_phase;
    std::function<void(bool)> emit_capture;
    std::function<void(const std::string&)> emit_hotkey;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<const StreamServices> services;
    SessionOpener open_session;
    PairingRunner pair_with_pin;
    HostSessionEnder end_host_session;
};
tl::expected<std::shared_ptr<StreamManager>, std::string> init_stream_manager(
    StreamManagerInit init);

// The body of stream_start; runs on the blocking pool.
tl::expected<void, StreamError> start_stream(const std::shared_ptr<StreamManager>& manager,
                                             const StreamTarget& target, const EpochCapture& epoch);

// Every stream ends here; it never fails and stores the stopped phase even when nothing ran.
void stop_stream(StreamManager& manager, bool end_session, const std::optional<std::string>& host,
                 std::optional<std::int32_t> code);

// The termination hook of `stream`: logs and hands the stop to a thread of the manager's. A
// termination that arrives after its stream was stopped does nothing.
void on_connection_terminated(const std::weak_ptr<StreamManager>& manager,
                              const StreamTicket& stream, std::int32_t code);
// The same for a caller that holds the manager (the stall watch).
void end_terminated(StreamManager& manager, const StreamTicket& stream, std::int32_t code);

// The reason text of a stop code; none for codes without one.
std::optional<std::string> stop_reason(std::int32_t code);

// The body of stream_metrics: the round trip of the live connection, then the snapshot.
MetricsSummary stream_metrics_snapshot(StreamManager& manager);

// The pinned certificate file of `host` in the stream folder: hosts/<record name>.crt.
std::string host_record_name(std::string_view host);
std::filesystem::path host_certificate_path(const std::filesystem::path& stream_dir,
                                            std::string_view host);
// A missing file counts as success.
tl::expected<void, std::string> remove_host_certificate(const std::filesystem::path& stream_dir,
                                                        std::string_view host);

}  // namespace pelsar::stream
