// Every stream ends here: the stop routine, the termination hook and the stall watch.
#include <array>

#include "base/log.h"
#include "stall_watch.h"
#include "stream/manager.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream";
constexpr std::int32_t kStallCode = -1001;

struct Reason {
    std::int32_t code;
    std::string_view text;
};
constexpr std::array<Reason, 6> kReasons = {{
    {-1001, "yayın dondu: kareler yarım geliyor, hat bu bit hızını artık taşımıyor"},
    {-100, "makineden hiç görüntü paketi gelmedi"},
    {-101, "makineden tam bir kare gelmedi, hat bu bit hızını taşımıyor"},
    {-102, "yayıncı açılır açılmaz kapattı"},
    {-103, "ekranda korumalı içerik var"},
    {-104, "kare dönüştürülemedi"},
}};

}  // namespace

std::optional<std::string> stop_reason(std::int32_t code) {
    for (const auto& r : kReasons)
        if (r.code == code) return std::string(r.text);
    return std::nullopt;
}

namespace {

// The stop after its stream has ended: the host cursor and transfer threads end by themselves.
void stop_retired(StreamManager& manager, bool end_session, const std::optional<std::string>& host,
                  std::optional<std::int32_t> code) {
    const StreamServices& services = manager.services();
    const std::optional<StreamTarget> target = manager.last_target();

    const bool fullscreen = services.fullscreen_wanted();
    services.release_fullscreen_hold();

    services.forget_host_pointer_position();
    services.set_host_cursor_visible(true);
    services.transfer_reset();

    phase::Stopped stopped;
    stopped.code = code;
    if (code) stopped.reason = stop_reason(*code);
    {
        std::lock_guard connection_lock(manager.connection_lock());
        std::unique_ptr<Connection> connection = manager.connection_slot()->take();
        if (connection) {
            stopped.bitrate_kbps = target ? target->bitrate_kbps : std::nullopt;
            stopped.frames = manager.metrics()->decoded();
            stopped.fullscreen = fullscreen;
            log::emit(log::Level::Info, kTarget, "stream durduruluyor",
                      {log::field("quit_session", end_session)});
            connection->stop();
            connection.reset();
            services.clear_latest_frame();
        }
    }

    if (end_session) {
        if (target && (!host || *host == target->host)) {
            manager.forget_host_client(target->host);
            if (auto r = manager.end_host_session(*target); !r)
                log::warn(kTarget, "oturum kapatılamadı: {}", r.error());
        } else {
            log::info(kTarget,
                      "oturum kapatılmadı: son bağlanılan makine kapatılacak makine değil");
            if (host) manager.forget_host_client(*host);
        }
    }

    manager.set_phase(stopped);
}

}  // namespace

void stop_stream(StreamManager& manager, bool end_session, const std::optional<std::string>& host,
                 std::optional<std::int32_t> code) {
    manager.current_stream().end();
    stop_retired(manager, end_session, host, code);
}

void on_connection_terminated(const std::weak_ptr<StreamManager>& weak, const StreamTicket& stream,
                              std::int32_t code) {
    if (std::shared_ptr<StreamManager> manager = weak.lock())
        end_terminated(*manager, stream, code);
}

void end_terminated(StreamManager& manager, const StreamTicket& stream, std::int32_t code) {
    if (!stream.current()) return;
    const std::optional<std::string> reason = stop_reason(code);
    if (code == 0) {
        log::info(kTarget, "makine bağlantıyı kapattı; yayın kapatılıyor");
    } else if (code == kStallCode) {
        log::info(kTarget, "{} (kod {}); yayın kapatılıyor", *reason, code);
    } else if (reason) {
        log::info(kTarget, "bağlantı koptu (kod {}: {}); yayın kapatılıyor", code, *reason);
    } else {
        log::info(kTarget, "bağlantı koptu (kod {}); yayın kapatılıyor", code);
    }
    // The caller is an engine thread or the stall watch: the stop runs apart from it, so the
    // engine never waits for a stop that waits for the engine.
    auto stop = [&manager, stream, code] {
        // Another stop may have come first; the stream is then already ended.
        if (manager.current_stream().end(stream)) stop_retired(manager, false, std::nullopt, code);
    };
    if (auto r = manager.spawn("pelsar-stream-stop", std::move(stop)); !r) {
        // Stopping here would make the engine's thread wait for its own end. The connection
        // stays until the next stream_stop, which finds and stops it.
        log::error(kTarget, "yayın kapatma iş parçacığı başlatılamadı: {}", r.error());
    }
}

void stall_watch_loop(const StreamManager& manager, const TerminateCallback& on_stall,
                      const StreamTicket& stream, const StreamClock& clock) {
    constexpr auto kTick = std::chrono::milliseconds(500);
    constexpr auto kLimit = std::chrono::seconds(5);
    for (;;) {
        if (clock.sleep) {
            clock.sleep(kTick);
            if (!stream.current()) return;
        } else if (!stream.wait_current(kTick)) {
            return;
        }
        if (manager.metrics()->metrics_stalled(clock.now(), kLimit)) {
            on_stall(kStallCode);
            return;
        }
    }
}

}  // namespace pelsar::stream
