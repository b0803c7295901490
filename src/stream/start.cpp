// The stream start: one start at a time, session opening with automatic pairing, the link's
// word on an unreachable streaming host, and the three per-stream workers.
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "connection/generations.h"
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
    if (services.target_failed_since(host, since)) return true;
    manager.sleep_for(kLinkAskGap);
    return services.target_failed_since(host, since);
}

Result fail(StreamManager& manager, const StreamTarget& target, StreamError error) {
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
// phase (the stop's phase stands), and the workers started meanwhile are retired.
void retire_early_ended(StreamManager& manager) {
    {
        std::lock_guard connection_lock(manager.connection_lock());
        if (auto connection = manager.connection_slot()->take()) {
            connection->stop();
            connection.reset();
            manager.services().clear_latest_frame();
        }
    }
    advance_host_cursor_generation();
    advance_transfer_generation();
    manager.services().transfer_reset();
}

template <typename Body>
void spawn_named(std::string name, Body body, std::string_view target, log::Level level,
                 std::string_view failure) {
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            set_current_thread_name(name);
            body();
        }).detach();
    } catch (const std::system_error& e) {
        log::emit(level, target, fmt::format(fmt::runtime(failure), e.what()));
    }
}

void start_workers(const std::shared_ptr<StreamManager>& manager, const StreamTarget& target,
                   const TerminateCallback& terminate, std::uint64_t generation) {
    const StreamServices& services = manager->services();

    const std::uint64_t cursor_generation = advance_host_cursor_generation();
    services.forget_host_pointer_position();
    services.set_host_cursor_visible(true);
    set_host_audio_presence(HostAudioPresence::Unknown);
    if (auto r = services.start_host_cursor_thread(target.host, cursor_generation); !r)
        log::info("stream.input", "imleç bildirimi başlatılamadı: {}", r.error());

    const std::uint64_t transfer = advance_transfer_generation();
    services.transfer_reset();
    if (auto r = services.start_transfer_thread(target.host, transfer); !r)
        log::info("stream.transfer", "pano kanalı başlatılamadı: {}", r.error());

    spawn_named(
        "pelsar-stall-watch",
        [weak = std::weak_ptr<StreamManager>(manager), terminate, generation,
         clock = manager->clock()] { stall_watch_loop(weak, terminate, generation, clock); },
        kTarget, log::Level::Warn, "donma bekçisi başlatılamadı: {}");
}

}  // namespace

Result start_stream(const std::shared_ptr<StreamManager>& manager, const StreamTarget& target,
                    const EpochCapture& epoch) {
    std::unique_lock operation(manager->operation_lock(), std::try_to_lock);
    if (!operation.owns_lock()) return tl::unexpected(StreamError(Kind::Busy));
    if (manager->connection_slot()->occupied())
        return tl::unexpected(StreamError(Kind::AlreadyLive));
    if (auto r = check_setup_abandoned(epoch); !r) {
        log::info(kTarget, "kurulum başlamadan bırakıldı: yayın durduruldu");
        return r;
    }
    manager->set_last_target(target);
    const std::uint64_t generation = manager->generation();
    const std::weak_ptr<StreamManager> weak = manager;
    const TerminateCallback terminate = [weak, generation](std::int32_t code) {
        on_connection_terminated(weak, generation, code);
    };
    const Instant started = manager->clock().now();

    const OpenRequest open{*manager, target, terminate, epoch};
    Result opened = manager->open_session(open);
    if (!opened) {
        StreamError first = opened.error();
        if (first.is(Kind::Abandoned)) return fail(*manager, target, std::move(first));
        if (link_reports_unreachable(*manager, target.host, started)) {
            log::info(kTarget, "{}: makinedeki yayın yazılımına ulaşılamadı; eşleştirme denenmez",
                      target.host);
            return fail(*manager, target, StreamError(Kind::Unreachable));
        }
        if (!first.is(Kind::PairingRejected) && !first.is(Kind::NotPaired))
            return fail(*manager, target, std::move(first));

        log::info(kTarget, "eşleşme kurulamadı, otomatik eşleştirme deneniyor");
        StreamError error = first;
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

    if (auto r = check_setup_abandoned(epoch); !r) {
        stop_stream(*manager, false, std::nullopt, std::nullopt);
        return fail(*manager, target, r.error());
    }
    if (manager->generation() != generation) {
        retire_early_ended(*manager);
        return {};
    }
    start_workers(manager, target, terminate, generation);
    if (manager->generation() != generation) retire_early_ended(*manager);
    return {};
}

}  // namespace pelsar::stream
