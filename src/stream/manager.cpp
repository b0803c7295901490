/*
 * Holds the state that stream starts, stops and host commands share, and gives them narrow, locked
 * access to it. Building goes through init_stream_manager, which fills the parts, constructs the
 * manager and then starts the presenter on the manager's own connection slot and metrics. Session
 * opening, pairing and the host session end are forwarded to the callables handed in. The last
 * target and the host-client cache each have their own mutex, held just for the copy or swap. The
 * rest snapshots metrics and maps a host to its certificate file.
 */
#include "stream/manager.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "base/panic.h"
#include "tessaline/host/host_client.h"

namespace pelsar::stream {
namespace {

// A part left out is a fault of the set-up, found at the first start of the program.
const StreamManagerParts& checked(const StreamManagerParts& parts) {
    // Names the first missing part in this order. The engine is left out because it may be null.
    const char* missing = !parts.services           ? "services"
                          : !parts.open_session     ? "open_session"
                          : !parts.pair_with_pin    ? "pair_with_pin"
                          : !parts.end_host_session ? "end_host_session"
                          : !parts.emit_phase       ? "emit_phase"
                                                    : nullptr;
    if (missing) panic(fmt::format("stream manager built without {}", missing));
    return parts;
}

}  // namespace

tl::expected<void, StreamError> check_setup_abandoned(const EpochCapture& capture) {
    // With a captured value of 3, one advance makes the counter 4 and the start counts as
    // abandoned.
    if (capture.counter && capture.counter->load() != capture.value)
        return tl::unexpected(StreamError(StreamErrorKind::Abandoned));
    return {};
}

// stream_dir_ is declared first, so checked() sees the parts before any of them is moved out. It
// returns a const reference, so the path is copied despite the std::move.
StreamManager::StreamManager(StreamManagerParts parts)
    : stream_dir_(std::move(checked(parts).stream_dir)),
      phase_reporter_(std::move(parts.emit_phase)),
      connection_slot_(std::make_shared<ConnectionSlot>()),
      metrics_(std::make_shared<MetricsCollector>()),
      engine_(std::move(parts.engine)),
      services_(std::move(parts.services)),
      open_session_(std::move(parts.open_session)),
      pair_with_pin_(std::move(parts.pair_with_pin)),
      end_host_session_(std::move(parts.end_host_session)),
      clock_(std::move(parts.clock)),
      start_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      current_stream_(std::make_shared<CurrentStream>()) {}

// Runs before any member is destroyed, since the thread bodies reach the manager by reference.
StreamManager::~StreamManager() {
    retire_threads();
}

tl::expected<void, std::string> StreamManager::spawn(std::string name,
                                                     std::function<void()> body) const {
    return threads_.spawn(std::move(name), std::move(body));
}

void StreamManager::retire_threads() {
    // Must come before the join: per-stream bodies return once their stream is no longer current,
    // and join_all waits for them.
    current_stream_->end();
    threads_.join_all();
}

void StreamManager::sleep_for(Duration duration) const {
    if (clock_.sleep) {
        clock_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void StreamManager::set_last_target(const StreamTarget& target) {
    std::lock_guard lock(last_target_mutex_);
    last_target_ = target;
}

std::optional<StreamTarget> StreamManager::last_target() const {
    std::lock_guard lock(last_target_mutex_);
    return last_target_;
}

StreamManager::HostClientPtr StreamManager::cached_host_client(const std::string& host) const {
    std::lock_guard lock(host_clients_mutex_);
    auto it = host_clients_.find(host);
    // The returned pointer shares ownership, so a client stays usable for its caller after the
    // cache drops it.
    return it == host_clients_.end() ? nullptr : it->second;
}

void StreamManager::store_host_client(const std::string& host, HostClientPtr client) {
    // Declared outside the locked block so that a replaced client, if this was its last reference,
    // is destroyed after the mutex is released.
    HostClientPtr previous;
    {
        std::lock_guard lock(host_clients_mutex_);
        auto& slot = host_clients_[host];
        previous = std::move(slot);
        slot = std::move(client);
    }
}

bool StreamManager::forget_host_client(const std::string& host) {
    // Outlives the lock for the same reason as in store_host_client.
    HostClientPtr removed;
    {
        std::lock_guard lock(host_clients_mutex_);
        auto it = host_clients_.find(host);
        if (it == host_clients_.end()) return false;
        removed = std::move(it->second);
        host_clients_.erase(it);
    }
    return true;
}

tl::expected<void, StreamError> StreamManager::open_session(const OpenRequest& request) const {
    return open_session_(request);
}

tl::expected<void, StreamError> StreamManager::pair_with_pin(const PairRequest& request) const {
    return pair_with_pin_(request);
}

tl::expected<void, std::string> StreamManager::end_host_session(const StreamTarget& target) const {
    return end_host_session_(stream_dir_, target);
}

tl::expected<std::shared_ptr<StreamManager>, std::string> init_stream_manager(
    StreamManagerInit init) {
    if (!init.app_data_dir) return tl::unexpected(std::string("uygulama veri klasörü bulunamadı"));
    StreamManagerParts parts;
    parts.stream_dir = *init.app_data_dir / "stream";
    parts.emit_phase = std::move(init.emit_phase);
    parts.engine = std::move(init.engine);
    parts.services = std::move(init.services);
    parts.open_session = std::move(init.open_session);
    parts.pair_with_pin = std::move(init.pair_with_pin);
    parts.end_host_session = std::move(init.end_host_session);
    // parts.clock keeps its defaults, so the manager runs on the real clock and real sleeps.
    auto manager = std::make_shared<StreamManager>(std::move(parts));
    manager->services().start_presenter(
        PresenterStart{manager->connection_slot(), std::move(init.emit_hotkey),
                       std::move(init.emit_capture), manager->metrics()});
    return manager;
}

MetricsSummary stream_metrics_snapshot(StreamManager& manager) {
    // Stays empty without an estimate, and is still handed to the collector so that it learns
    // there is none.
    std::optional<Duration> round_trip;
    manager.connection_slot()->with_connection([&](const Connection& connection) {
        if (auto rtt = connection.estimated_rtt()) round_trip = rtt->first;
    });
    manager.metrics()->set_round_trip(round_trip);
    return manager.metrics()->metrics_snapshot(manager.clock().now());
}

std::string host_record_name(std::string_view host) {
    std::string name;
    name.reserve(host.size());
    for (char c : host) {
        // One "_" per character: the continuation bytes of a UTF-8 sequence add nothing.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        // Explicit ASCII ranges keep the name independent of the locale. "[fe80::1]" becomes
        // "_fe80__1_", and a path separator also turns into "_", so the host adds no folder level.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.';
        name.push_back(keep ? c : '_');
    }
    return name;
}

std::filesystem::path host_certificate_path(const std::filesystem::path& stream_dir,
                                            std::string_view host) {
    return stream_dir / "hosts" / (host_record_name(host) + ".crt");
}

tl::expected<void, std::string> remove_host_certificate(const std::filesystem::path& stream_dir,
                                                        std::string_view host) {
    // With an error code, remove reports filesystem failures here instead of throwing.
    std::error_code ec;
    std::filesystem::remove(host_certificate_path(stream_dir, host), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(ec.message());
    return {};
}

}  // namespace pelsar::stream
