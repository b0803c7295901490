/*
 * Builds the callbacks, passes the connection lock, starts the engine and puts the new connection
 * into the manager's slot, in that order. A refused start returns before the slot is touched, so a
 * connection already held there stays.
 */
#include "connect.h"

#include <fmt/format.h>

namespace pelsar::stream {

tl::expected<void, StreamError> connect_into_slot(
    StreamManager& manager, const TerminateCallback& terminate, tessaline::ServerInformation server,
    tessaline::StreamConfiguration config, std::unique_ptr<tessaline::VideoDecoder> decoder,
    std::unique_ptr<tessaline::AudioRenderer> renderer, ConnectTimes* times) {
    const std::shared_ptr<Engine>& engine = manager.engine();
    // Captures a copy of the shared pointer, so the engine lives as long as the callbacks that
    // hold this function.
    auto stage_name = [engine](int stage) { return engine->stage_name(stage); };
    auto queue_rumble = [services = manager.shared_services()](const RumbleRequest& request) {
        services->queue_rumble(request);
    };
    auto make_callbacks = [&] {
        return std::make_shared<StreamCallbacks>(manager.phase_reporter(), terminate,
                                                 manager.metrics(), stage_name, queue_rumble);
    };
    // Each engine role gets its own callback object; both share the metrics and the two functions
    // above.
    ConnectionStart start{std::move(server), std::move(config),  make_callbacks(),
                          make_callbacks(),  std::move(decoder), std::move(renderer)};
    if (times) times->launched = manager.clock().now();
    // Waits for a stop that is still tearing the previous connection down.
    { std::lock_guard pass(manager.connection_lock()); }
    if (times) times->waited = manager.clock().now();
    // The lock guard ended with its block, so the lock is not held by this function during the
    // start.
    auto connection = engine->start_connection(std::move(start));
    if (!connection)
        return tl::unexpected(StreamError::other(
            fmt::format("bağlantı kurulamadı: {}", connection.error().message())));
    std::unique_ptr<Connection> previous = manager.connection_slot()->store(std::move(*connection));
    // Drops the earlier connection only once the new one is in the slot.
    previous.reset();
    return {};
}

}  // namespace pelsar::stream
