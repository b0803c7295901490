// The stream start: one start at a time, session opening with automatic pairing, the link's
// word on an unreachable streaming host, and the three per-stream workers.
#include "base/log.h"
#include "stall_watch.h"
#include "stream/manager.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream";
constexpr auto kLinkAskGap = std::chrono::milliseconds(300);

using Result = tl::expected<void, StreamError>;
using Kind = StreamErrorKind;

// Asks the link twice, 300 ms apart, whether the machine said it cannot reach its streaming
// software since the start began.
bool link_reports_unreachable(const StreamManager& manager, const std::string& host,
                              Instant since) {
    const StreamServices& services = manager.services();
    // A report already present answers at once; the pause gives one that is still on its way a
    // second chance.
    if (services.target_failed_since(host, since)) return true;
    manager.sleep_for(kLinkAskGap);
    return services.target_failed_since(host, since);
}

Result fail(StreamManager& manager, const StreamTarget& target, StreamError error) {
    // An abandoned setup ends as stopped, not failed, because a stop caused it. The caller gets
    // the error back in both cases.
    if (error.is(Kind::Abandoned)) {
        log::info(kTarget, "kurulum bırakıldı: yayın bu arada durduruldu");
        manager.set_phase(phase::Stopped{});
    } else {
        const std::string text = error.text();
        log::warn(kTarget, "bağlantı başarısız: {}", text);
        if (error.is(Kind::IdentityChanged)) manager.set_phase(phase::IdentityChanged{target.host});
        manager.set_phase(phase::Failed{text});
    }
    return tl::unexpected(std::move(error));
}

// A stop ran while the session opened (the host closed at once): it found the slot still empty,
// so the connection the opening stored afterwards is dead. It is taken out and stopped without a
// phase (the stop's phase stands); the workers started meanwhile end with their stream.
void retire_early_ended(StreamManager& manager) {
    {
        // Taking and stopping happen under one hold of the connection lock, so another holder of
        // that lock cannot come in between. An empty slot is left alone.
        std::lock_guard connection_lock(manager.connection_lock());
        if (auto connection = manager.connection_slot()->take()) {
            connection->stop();
            connection.reset();
            manager.services().clear_latest_frame();
        }
    }
    manager.services().transfer_reset();
}

// A worker that cannot be started is logged and the stream goes on without it. Pointer and
// transfer state is reset before the thread that uses it starts, so the reset cannot wipe what the
// new worker has done.
void start_workers(StreamManager& manager, const StreamTarget& target, const StreamTicket& stream) {
    const StreamServices& services = manager.services();

    services.forget_host_pointer_position();
    services.set_host_cursor_visible(true);
    if (auto r =
            manager.spawn("pelsar-host-cursor", services.host_cursor_channel(target.host, stream));
        !r)
        log::info("stream.input", "imleç bildirimi başlatılamadı: {}", r.error());

    services.transfer_reset();
    if (auto r = manager.spawn("pelsar-transfer", services.transfer_channel(target.host, stream));
        !r)
        log::info("stream.transfer", "pano kanalı başlatılamadı: {}", r.error());

    // The manager is captured by reference and must outlive this thread. The ticket is copied, so
    // a stall is reported for the stream being watched and not for a newer one.
    auto watch = [&manager, stream] {
        stall_watch_loop(
            manager,
            [&manager, stream](std::int32_t code) { end_terminated(manager, stream, code); },
            stream, manager.clock());
    };
    if (auto r = manager.spawn("pelsar-stall-watch", std::move(watch)); !r)
        log::warn(kTarget, "donma bekçisi başlatılamadı: {}", r.error());
}

}  // namespace

Result start_stream(const std::shared_ptr<StreamManager>& manager, const StreamTarget& target,
                    const EpochCapture& epoch) {
    // A second start does not queue behind the first: it is turned away as busy.
    std::unique_lock operation(manager->operation_lock(), std::try_to_lock);
    if (!operation.owns_lock()) return tl::unexpected(StreamError(Kind::Busy));
    if (manager->connection_slot()->occupied())
        return tl::unexpected(StreamError(Kind::AlreadyLive));
    if (auto r = check_setup_abandoned(epoch); !r) {
        log::info(kTarget, "kurulum başlamadan bırakıldı: yayın durduruldu");
        return r;
    }
    manager->set_last_target(target);
    // The ticket is begun before the opening, so a termination that arrives meanwhile can already
    // be matched to this stream.
    const StreamTicket stream = manager->current_stream().begin();
    // Held weakly, so a connection that keeps the callback does not keep the manager alive.
    const std::weak_ptr<StreamManager> weak = manager;
    const TerminateCallback terminate = [weak, stream](std::int32_t code) {
        on_connection_terminated(weak, stream, code);
    };
    const Instant started = manager->clock().now();

    const OpenRequest open{*manager, target, terminate, epoch};
    Result opened = manager->open_session(open);
    if (!opened) {
        StreamError first = opened.error();
        if (first.is(Kind::Abandoned)) return fail(*manager, target, std::move(first));
        // Asked before pairing, because a PIN attempt cannot help when the host's streaming
        // software is out of reach.
        if (link_reports_unreachable(*manager, target.host, started)) {
            log::info(kTarget, "{}: makinedeki yayın yazılımına ulaşılamadı; eşleştirme denenmez",
                      target.host);
            return fail(*manager, target, StreamError(Kind::Unreachable));
        }
        // Pairing can cure just these two errors; another one ends the start here.
        if (!first.is(Kind::PairingRejected) && !first.is(Kind::NotPaired))
            return fail(*manager, target, std::move(first));

        log::info(kTarget, "eşleşme kurulamadı, otomatik eşleştirme deneniyor");
        StreamError error = first;
        // The second opening follows a successful pairing. If pairing fails, `opened` still holds
        // the first failure, so the block below runs and reports the pairing error; if the second
        // opening fails, its own error is reported. An unreachable report from the link replaces
        // either.
        if (auto paired = manager->pair_with_pin(PairRequest{*manager, target, epoch}); !paired) {
            error = paired.error();
        } else if (opened = manager->open_session(open); !opened) {
            error = opened.error();
        }
        if (!opened) {
            if (link_reports_unreachable(*manager, target.host, started))
                return fail(*manager, target, StreamError(Kind::Unreachable));
            return fail(*manager, target, std::move(error));
        }
    }

    // A stop during the opening may have found the slot still empty, so the connection stored
    // since then is stopped here before the start is reported as abandoned.
    if (auto r = check_setup_abandoned(epoch); !r) {
        stop_stream(*manager, false, std::nullopt, std::nullopt);
        return fail(*manager, target, r.error());
    }
    // The stream already ended during the opening: no workers are started, and the start still
    // returns success.
    if (!stream.current()) {
        retire_early_ended(*manager);
        return {};
    }
    start_workers(*manager, target, stream);
    // Asked again, because the stream can also end while the workers are being started.
    if (!stream.current()) retire_early_ended(*manager);
    return {};
}

}  // namespace pelsar::stream
