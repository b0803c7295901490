/*
 * Opens a stream session on a host and closes it again. Opening takes a cached client (warm) or
 * creates one, builds the decoders, plans app and settings with the host, draws fresh keys, then
 * launches and connects into the manager's slot. A refused warm resume falls back to the full path
 * within the same call. Errors travel up as readable text. The client is cached once the
 * connection stands, which is what makes the next opening warm.
 */
#include "stream/session.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/log.h"
#include "connect.h"
#include "identity.h"
#include "tessaline/host/stream_check.h"

namespace pelsar::stream {
namespace {

using Text = tl::unexpected<std::string>;
using tessaline::host::HostClient;
constexpr std::string_view kTarget = "stream";

// Caps instead of wrapping into a negative number: 3000000000 becomes 2147483647.
std::int32_t saturate(std::uint64_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Folds A to Z only, so bytes outside ASCII, such as those of UTF-8 letters, must match exactly.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::int64_t ms_between(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::uint32_t key_id = 0;
};

tl::expected<Keys, std::string> draw_keys() {
    Keys k;
    if (auto r = tessaline::host::crypto::random_bytes(k.key); !r) return Text(r.error().message());
    std::array<std::uint8_t, 4> id{};
    if (auto r = tessaline::host::crypto::random_bytes(id); !r) return Text(r.error().message());
    // The first byte is the most significant: 01 02 03 04 gives 0x01020304.
    k.key_id = (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) |
               (std::uint32_t{id[2]} << 8) | id[3];
    return k;
}

}  // namespace

// A named codec decides by itself, and a name other than "hevc" or "h265" means H.264. Without one
// the picture size decides: 2560x1440 has 3686400 pixels, above 2073600, and asks for HEVC, while
// 1920x1080 itself stays with H.264. HEVC also needs an available decoder, otherwise the result is
// H.264.
std::uint32_t choose_codec(const StreamTarget& target, bool hevc_available) {
    bool hevc;
    if (target.codec) {
        hevc = *target.codec == "hevc" || *target.codec == "h265";
    } else {
        const std::uint64_t w = target.width.value_or(1920), h = target.height.value_or(1080);
        hevc = w * h > 1920ull * 1080ull;
    }
    return hevc && hevc_available ? kHevc : kH264;
}

// The first title that matches wins. An unknown title falls back to the first app, so null means
// an empty list. The result points into `apps`, which must outlive it.
const tessaline::host::App* choose_app(const std::vector<tessaline::host::App>& apps,
                                       const std::optional<std::string>& wanted) {
    if (apps.empty()) return nullptr;
    const std::string title = wanted.value_or("Desktop");
    for (const auto& app : apps)
        if (ascii_equal_folded(app.title, title)) return &app;
    return &apps.front();
}

tessaline::StreamConfiguration stream_settings_of(const StreamTarget& target,
                                                  std::uint32_t video_format) {
    tessaline::StreamConfiguration s;
    s.color_range = 0;
    s.streaming_remotely = 2;
    s.color_space = 1;
    s.width = saturate(target.width.value_or(1920));
    s.height = saturate(target.height.value_or(1080));
    s.fps = saturate(target.fps.value_or(60));
    // Widened to 64 bits before the multiplication, so a huge frame rate is capped rather than
    // wrapped; 60 gives 6000.
    s.refresh_rate_x100 = saturate(std::uint64_t{target.fps.value_or(60)} * 100);
    s.bitrate_kbps = saturate(target.bitrate_kbps.value_or(20000));
    s.packet_size = 1024;
    s.encryption_flags = 0xFFFFFFFF;
    s.supported_video_formats = video_format;
    s.audio_channel_count = 2;
    s.audio_channel_mask = 3;
    s.gamepad_mask = 0;
    s.sops = true;
    s.enable_hdr = false;
    s.local_audio_play_mode = false;
    s.persist_gamepads_after_disconnect = false;
    return s;
}

// Asks the host for its apps, versions and codec support, and turns the first failed query into
// the error text. The settings are checked against those answers before anything is launched.
tl::expected<LaunchPlan, std::string> fetch_desktop_app(HostClient& client,
                                                        const StreamTarget& target,
                                                        std::uint32_t video_format) {
    auto apps = client.app_list();
    if (!apps) return Text(fmt::format("uygulama listesi alınamadı: {}", apps.error().message()));
    const tessaline::host::App* app = choose_app(*apps, target.app);
    if (!app) return Text(std::string("makinede stream edilecek uygulama yok"));
    LaunchPlan plan{app->title, app->id, stream_settings_of(target, video_format)};
    auto version = client.app_version();
    if (!version) return Text(version.error().message());
    auto gfe = client.gfe_version();
    if (!gfe) return Text(gfe.error().message());
    auto codecs = client.server_codec_mode_support();
    if (!codecs) return Text(codecs.error().message());
    tessaline::host::StreamSettings check{static_cast<std::uint32_t>(plan.settings.width),
                                          static_cast<std::uint32_t>(plan.settings.height),
                                          static_cast<std::uint32_t>(plan.settings.fps),
                                          plan.settings.supported_video_formats,
                                          plan.settings.sops,
                                          plan.settings.enable_hdr};
    if (auto ok = tessaline::host::check_stream_config(check, *version, *gfe, *codecs); !ok)
        return Text(fmt::format("stream ayarları makineyle uyuşmuyor: {}",
                                tessaline::host::message(ok.error())));
    // The check can change these two fields of its argument, so the plan takes them back.
    plan.settings.fps = saturate(check.fps);
    plan.settings.sops = check.sops;
    return plan;
}

tl::expected<void, std::string> open_session(const OpenRequest& request,
                                             const ProbeSettings& probe) {
    StreamManager& manager = request.manager;
    const StreamTarget& target = request.target;
    const EpochCapture* epoch = &request.epoch;
    const auto& dir = manager.stream_dir();
    const StreamClock& clock = manager.clock();

    manager.set_phase(phase::Connecting{"makine bilgisi"});
    const Instant started = clock.now();
    HostClientPtr client = manager.cached_host_client(target.host);
    const bool warm = client != nullptr;
    if (warm) {
        // A cached client skips creation, but the host's port is still probed. A failed probe
        // drops the client so the next start builds a new one; an abandoned setup says nothing
        // about the host, so the client stays.
        if (auto probed = probe_stream_port(target, epoch, probe); !probed) {
            if (probed.error() != kAbandonedText) manager.forget_host_client(target.host);
            return Text(probed.error());
        }
    } else {
        auto created = create_host_client(dir, target, epoch, probe);
        if (!created) return Text(created.error());
        client = *created;
    }
    const Instant client_done = clock.now();

    if (!manager.engine()) {
        return Text(fmt::format(
            "stream çekirdeği alınamadı: {}",
            StreamConnectionError::of(StreamConnectionError::Kind::InstanceAquire).message()));
    }
    const VideoBackendChoice backend = video_backend_choice_from_env();
    const std::uint64_t w = target.width.value_or(1920), h = target.height.value_or(1080);
    // The product is taken in 64 bits and capped to fit the decoder's 32-bit argument.
    const auto pixels = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(w * h, std::numeric_limits<std::uint32_t>::max()));
    // Decoders are created before the launch, so a machine that cannot decode fails here without
    // opening a session on the host.
    auto video = manager.services().new_video_decoder(manager.metrics(), backend, pixels);
    if (!video) return Text(fmt::format("video çözücüsü kurulamadı: {}", video.error()));
    auto audio = manager.services().new_audio_decoder();
    if (!audio) return Text(fmt::format("ses çözücüsü kurulamadı: {}", audio.error()));
    const std::uint32_t codec = choose_codec(target, manager.services().hevc_decoder_available());
    auto plan = fetch_desktop_app(*client, target, codec);
    if (!plan) return Text(plan.error());
    auto keys = draw_keys();
    if (!keys) return Text(keys.error());
    // A setup stopped during the preparation leaves here, before the host is asked to launch
    // anything.
    if (auto a = check_setup_abandoned(request.epoch); !a) return a;
    manager.set_phase(phase::Connecting{"oturum açılıyor"});
    const Instant prepared = clock.now();
    const std::string query = manager.engine()->launch_query();

    std::string mode = "tam kurulum";
    // Starts as an error so that the cold path, which skips the resume attempt, reaches the full
    // launch below through the same test as a refused resume.
    tl::expected<tessaline::ServerInformation, tessaline::host::HostClientError> launched =
        tl::unexpected(tessaline::host::HostClientError::of(
            tessaline::host::HostClientError::Kind::ResumeRefused));
    if (warm) {
        launched = client->launch_or_resume(plan->app_id, plan->settings, keys->key, keys->key_id,
                                            query, true);
        if (launched) {
            mode = "sıcak geçiş";
        } else {
            log::info(kTarget, "{} açık oturumu devam ettirmedi ({}); makine baştan tanınıyor",
                      target.host, launched.error().message());
            // The refused client is dropped, and app and settings are planned again through a new
            // one, since the old answers may no longer hold. The keys and both decoders are kept
            // for the second attempt.
            manager.forget_host_client(target.host);
            if (auto a = check_setup_abandoned(request.epoch); !a) return a;
            auto created = create_host_client(dir, target, epoch, probe);
            if (!created) return Text(created.error());
            client = *created;
            plan = fetch_desktop_app(*client, target, codec);
            if (!plan) return Text(plan.error());
            plan->settings.supported_video_formats = codec;
        }
    }
    if (!launched) {
        launched = client->launch_or_resume(plan->app_id, plan->settings, keys->key, keys->key_id,
                                            query, false);
        if (!launched)
            return Text(fmt::format("oturum başlatılamadı: {}", launched.error().message()));
    }

    ConnectTimes times;
    if (auto connected =
            connect_into_slot(manager, request.terminate, std::move(*launched), plan->settings,
                              std::move(*video), std::move(*audio), &times);
        !connected)
        return connected;
    // Reached after a successful connect, so a newly created client whose connection failed does
    // not enter the cache.
    manager.store_host_client(target.host, client);
    const Instant now = clock.now();
    // The four spans follow one another without gaps and add up to the total. The closing wait is
    // measured from the same point as the last span, so it is not a fifth part of the sum.
    log::info(kTarget,
              "stream canlı: {} / {} ({} ms: bağlantı+makine bilgisi {}, hazırlık {}, oturum açma "
              "{}, akış {}; {}, kapanış bekleyişi {} ms)",
              target.host, plan->app_title, ms_between(started, now),
              ms_between(started, client_done), ms_between(client_done, prepared),
              ms_between(prepared, times.launched), ms_between(times.launched, now), mode,
              ms_between(times.launched, times.waited));
    return {};
}

// Success also covers the cases with nothing to cancel: a host that does not answer, and one with
// which no pairing exists. An error comes back when the identity check or the cancel itself fails.
tl::expected<void, std::string> end_host_session(const std::filesystem::path& stream_dir,
                                                 const StreamTarget& target) {
    // The host answered a moment ago when it answers the short check, so the probe inside the
    // identity check gets a short deadline: a stop never hangs on a host that went quiet.
    ProbeSettings reach;
    reach.deadline = std::chrono::milliseconds(300);
    reach.attempt = std::chrono::milliseconds(300);
    reach.poll = std::chrono::milliseconds(300);
    if (!probe_stream_port(target, nullptr, reach)) {
        log::info(
            kTarget,
            "oturum kapatılmadı: makineyle bağlantı yok (kiralama bitti; makine kendisi kapatır)");
        return {};
    }
    ProbeSettings settle;
    settle.deadline = std::chrono::seconds(2);
    auto verified = verify_host_identity(stream_dir, target, nullptr, settle);
    if (!verified) return Text(verified.error());
    if (!verified->paired) return {};
    if (auto cancelled = verified->client->cancel(); !cancelled)
        return Text(fmt::format("oturum kapatılamadı: {}", cancelled.error().message()));
    return {};
}

// Lambdas are needed here because the open call leaves its probe settings out, which a plain
// function pointer could not do.
HostSessionParts host_session_parts() {
    return {[](const OpenRequest& r) { return open_session(r); },
            [](const PairRequest& r) {
                return pair_with_pin(r.manager.phase_reporter(), r.manager.stream_dir(), r.target,
                                     &r.epoch);
            },
            [](const std::filesystem::path& dir, const StreamTarget& t) {
                return end_host_session(dir, t);
            }};
}

// The next opening for this host then finds no cached client and takes the full path through a new
// one.
void forget_session(StreamManager& manager, const std::string& host) {
    if (manager.forget_host_client(host))
        log::info(kTarget, "kiralama bitti: {} sonraki bağlantıda baştan tanınacak", host);
}

}  // namespace pelsar::stream
