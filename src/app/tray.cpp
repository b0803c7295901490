/*
 * Builds the tray icon and its menu, and turns clicks into window calls and events for the
 * interface. setup_tray() stores the icon in TrayState; apply_tray_update() later rebuilds the
 * menu from leases and labels, which the parse functions read from JSON. Choosing quit only asks
 * the interface to close: TrayQuitWatch allows it a grace time on a thread of its own and calls
 * expired_ if no acknowledgement arrives. The icon, the first menu line and the quit requests are
 * each guarded by their own mutex.
 */
#include "app/tray.h"

#include <system_error>
#include <thread>

#include "app/ipc_args.h"
#include "app/shutdown.h"
#include "base/app_state.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "shell/shell.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::tray";
constexpr std::string_view kLeasePrefix = "lease:";
constexpr auto kQuitGrace = std::chrono::seconds(6);

using platform::TrayMenuEntry;

TrayMenuEntry item(std::string id, std::string label, bool enabled = true) {
    return {TrayMenuEntry::Kind::Item, std::move(id), std::move(label), enabled};
}

TrayMenuEntry separator() {
    return {TrayMenuEntry::Kind::Separator, {}, {}, true};
}

void emit(std::string_view event, const json::Value& payload) {
    if (auto handle = app_handle()) handle->emit(event, payload);
}

void show_main_window() {
    if (auto handle = app_handle()) handle->show_main_window();
}

// The object member `key`: a text, an optional text (absent or null: none), with the command
// layer's texts for a missing or mistyped member.
tl::expected<const json::Value*, std::string> member(std::string_view command,
                                                     std::string_view argument,
                                                     const json::Value& object, const char* key,
                                                     bool optional) {
    auto it = object.find(key);
    if (it == object.end() || (optional && it->is_null())) {
        // A null pointer is a success that means absent; only a required member that is missing
        // gives an error, which names the key.
        if (optional) return nullptr;
        return tl::unexpected(
            IpcArgs::invalid(command, argument, std::string("missing field `") + key + "`"));
    }
    if (!it->is_string())
        return tl::unexpected(
            IpcArgs::invalid(command, argument, IpcArgs::invalid_type(*it, "a string")));
    return &*it;
}

tl::expected<std::string, std::string> text_member(std::string_view command,
                                                   std::string_view argument,
                                                   const json::Value& object, const char* key) {
    auto v = member(command, argument, object, key, false);
    if (!v) return tl::unexpected(v.error());
    return (*v)->get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> optional_member(std::string_view command,
                                                                      std::string_view argument,
                                                                      const json::Value& object,
                                                                      const char* key) {
    auto v = member(command, argument, object, key, true);
    if (!v) return tl::unexpected(v.error());
    if (*v == nullptr) return std::optional<std::string>{};
    return std::optional<std::string>((*v)->get<std::string>());
}

// False for text with an embedded NUL, at which a C string would end early.
bool carries(const std::string& text) {
    return text.find('\0') == std::string::npos;
}

}  // namespace

TrayLabels default_tray_labels() {
    // With no leases and no first line these labels give just two entries, show and quit, because
    // empty and send_logs are unset.
    return {std::nullopt, "Uygulamayı aç", "Çıkış", std::nullopt, ""};
}

// Entries keep a fixed order. A first line, two leases and a send-logs label give eight: badge,
// separator, both leases, separator, show, send-logs and quit. labels.empty is used only when
// there are no leases.
tl::expected<std::vector<TrayMenuEntry>, std::string> build_tray_menu(
    const std::vector<TrayLease>& leases, const TrayLabels& labels,
    const std::optional<std::string>& first_line) {
    std::vector<TrayMenuEntry> menu;
    if (first_line) {
        menu.push_back(item("badge", *first_line, false));
        menu.push_back(separator());
    }
    for (const auto& lease : leases) {
        // The prefix marks the id as a lease for on_tray_menu_event(), which cuts it off again to
        // get the machine id.
        menu.push_back(item(std::string(kLeasePrefix) + lease.machine_id, lease.label));
    }
    if (!leases.empty()) {
        menu.push_back(separator());
    } else if (labels.empty) {
        menu.push_back(item("empty", *labels.empty, false));
        menu.push_back(separator());
    }
    menu.push_back(item("show", labels.show));
    if (labels.send_logs) menu.push_back(item("send-logs", *labels.send_logs));
    menu.push_back(item("quit", labels.quit));
    // Checked on the finished menu, so one bad text refuses the whole menu instead of leaving out
    // an entry.
    for (const auto& entry : menu) {
        if (!carries(entry.id) || !carries(entry.label))
            return tl::unexpected(std::string("menü metni NUL karakteri içeriyor"));
    }
    return menu;
}

std::optional<std::string> tray_state_text(TrayState& state) {
    std::lock_guard lock(state.text_mutex_);
    return state.first_line_;
}

// Failures are logged and reported as false. active_ turns true only after the icon is stored, so
// a failed set-up leaves it untouched.
bool setup_tray(shell::App& app, std::optional<std::string> first_line) {
    auto state = app.state<TrayState>();
    if (!state) {
        log::emit(log::Level::Warn, kTarget, "sistem tepsisi kurulamadı",
                  {log::field("error", std::string("TrayState yok"))});
        return false;
    }
    {
        std::lock_guard lock(state->text_mutex_);
        // Kept in the state because apply_tray_update() builds each later menu from it too.
        state->first_line_ = std::move(first_line);
    }
    auto menu = build_tray_menu({}, default_tray_labels(), tray_state_text(*state));
    if (!menu) {
        log::emit(log::Level::Warn, kTarget, "tepsi menüsü kurulamadı",
                  {log::field("error", menu.error())});
        return false;
    }
    std::optional<platform::TrayImage> image;
    const auto& icon = app.context().default_window_icon;
    if (!icon.rgba.empty()) image = platform::TrayImage{icon.width, icon.height, icon.rgba};
    auto created = platform::StatusNotifierItem::create(
        app.context().config.identifier, app.context().config.product_name, std::move(*menu),
        std::move(image),
        {on_tray_icon_event, [weak = std::weak_ptr<TrayState>(state)](const std::string& id) {
             // The icon belongs to the state: a weak reference keeps them from holding each other.
             if (auto held = weak.lock()) on_tray_menu_event(held->quit_watch(), id);
         }});
    if (!created) {
        log::emit(log::Level::Warn, kTarget, "sistem tepsisi kurulamadı",
                  {log::field("error", created.error())});
        return false;
    }
    {
        std::lock_guard lock(state->icon_mutex_);
        state->icon_ = std::move(*created);
    }
    state->active_ = true;
    log::info(kTarget, "sistem tepsisi kuruldu");
    return true;
}

void apply_tray_update(const std::shared_ptr<TrayState>& state, std::vector<TrayLease> leases,
                       TrayLabels labels) {
    // Held for the whole update, so the menu and tooltip of two concurrent updates cannot mix.
    // tray_state_text() takes text_mutex_ inside it; code that needs both must lock in this order.
    std::lock_guard lock(state->icon_mutex_);
    if (!state->icon_) return;
    auto menu = build_tray_menu(leases, labels, tray_state_text(*state));
    if (menu) {
        if (auto set = state->icon_->set_menu(std::move(*menu)); !set) {
            log::emit(log::Level::Warn, kTarget, "tepsi menüsü güncellenemedi",
                      {log::field("error", set.error())});
        }
    } else {
        log::emit(log::Level::Warn, kTarget, "tepsi menüsü kurulamadı",
                  {log::field("error", menu.error())});
    }
    if (auto tip = state->icon_->set_tooltip(labels.tooltip); !tip) {
        log::emit(log::Level::Warn, kTarget, "tepsi ipucu güncellenemedi",
                  {log::field("error", tip.error())});
    }
}

tl::expected<std::vector<TrayLease>, std::string> parse_tray_leases(std::string_view command,
                                                                    const json::Value& value) {
    constexpr std::string_view key = "leases";
    if (!value.is_array())
        return tl::unexpected(
            IpcArgs::invalid(command, key, IpcArgs::invalid_type(value, "a sequence")));
    std::vector<TrayLease> leases;
    // The first bad entry fails the whole list, so a caller never gets part of it. An empty array
    // gives an empty list.
    for (const auto& entry : value) {
        if (!entry.is_object())
            return tl::unexpected(
                IpcArgs::invalid(command, key, IpcArgs::invalid_type(entry, "struct TrayLease")));
        auto machine = text_member(command, key, entry, "machineId");
        if (!machine) return tl::unexpected(machine.error());
        auto label = text_member(command, key, entry, "label");
        if (!label) return tl::unexpected(label.error());
        leases.push_back({std::move(*machine), std::move(*label)});
    }
    return leases;
}

tl::expected<TrayLabels, std::string> parse_tray_labels(std::string_view command,
                                                        const json::Value& value) {
    constexpr std::string_view key = "labels";
    if (!value.is_object())
        return tl::unexpected(
            IpcArgs::invalid(command, key, IpcArgs::invalid_type(value, "struct TrayLabels")));
    TrayLabels labels;
    // Members are read in this order and the first failure is returned; empty and sendLogs may be
    // absent or null, the other three may not.
    auto empty = optional_member(command, key, value, "empty");
    if (!empty) return tl::unexpected(empty.error());
    auto show = text_member(command, key, value, "show");
    if (!show) return tl::unexpected(show.error());
    auto quit = text_member(command, key, value, "quit");
    if (!quit) return tl::unexpected(quit.error());
    auto send_logs = optional_member(command, key, value, "sendLogs");
    if (!send_logs) return tl::unexpected(send_logs.error());
    auto tooltip = text_member(command, key, value, "tooltip");
    if (!tooltip) return tl::unexpected(tooltip.error());
    return TrayLabels{std::move(*empty), std::move(*show), std::move(*quit), std::move(*send_logs),
                      std::move(*tooltip)};
}

void on_tray_icon_event(const platform::TrayIconEvent& event) {
    using E = platform::TrayIconEvent;
    // Acting on the release alone makes a press and release open the window once.
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.released) {
        show_main_window();
    }
}

void on_tray_menu_event(TrayQuitWatch& quit_watch, const std::string& id) {
    // An id of lease:abc sends abc. The bare prefix fails the length test, matches nothing below
    // and does nothing.
    if (id.size() > kLeasePrefix.size() && id.starts_with(kLeasePrefix)) {
        show_main_window();
        emit("tray:open-machine", json::Value(id.substr(kLeasePrefix.size())));
    } else if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        show_main_window();
        emit("tray:quit-requested", nullptr);
        // The interface is asked first; the watch then gives it the grace time to acknowledge
        // before expired_ runs.
        quit_watch.request();
    } else if (id == "send-logs") {
        emit("tray:send-logs", nullptr);
    }
}

TrayQuitWatch::TrayQuitWatch(std::function<void()> expired, std::chrono::milliseconds grace)
    : expired_(std::move(expired)), grace_(grace) {}

TrayQuitWatch::~TrayQuitWatch() {
    retire();
}

// Stops the watch for good: stop_ is never cleared, so a later request() is numbered but starts no
// thread. Must not be called from expired_, which runs on the very thread joined here. A second
// call finds no thread to join.
void TrayQuitWatch::retire() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Taken out under the lock but joined outside it, as run() needs mutex_ to notice stop_.
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
}

std::uint64_t TrayQuitWatch::request() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++requests_;
        // The same grace_ is added to a steady clock each time, so deadlines are queued in rising
        // order and the front one is the earliest.
        pending_.emplace_back(number, std::chrono::steady_clock::now() + grace_);
        if (!thread_.joinable() && !stop_) {
            try {
                thread_ = start_named_thread("tray-quit-watch", [this] { run(); });
            } catch (const std::system_error& e) {
                panic(std::string("kapanış bekçisi başlatılamadı: ") + e.what());
            }
        }
    }
    changed_.notify_all();
    return number;
}

void TrayQuitWatch::acknowledge() {
    {
        std::lock_guard lock(mutex_);
        // Answers every request so far: after three requests acked_ is 3, so acknowledged(3) is
        // true and acknowledged(4) false.
        acked_ = requests_;
        pending_.clear();
    }
    changed_.notify_all();
}

bool TrayQuitWatch::acknowledged(std::uint64_t request) const {
    std::lock_guard lock(mutex_);
    return acked_ >= request;
}

// Sleeps without a limit while nothing is pending, otherwise until the front deadline. Two
// unanswered requests made 2 seconds apart call expired_ twice, so that function must bear
// repeats.
void TrayQuitWatch::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (pending_.empty()) {
            changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            continue;
        }
        const auto deadline = pending_.front().second;
        // True means a stop or an emptied queue, which the loop looks at again; false means the
        // deadline passed with requests still pending.
        if (changed_.wait_until(lock, deadline, [&] { return stop_ || pending_.empty(); }))
            continue;
        pending_.pop_front();
        // expired_ runs unlocked, so it may take long or call request() and acknowledge() without
        // a deadlock.
        lock.unlock();
        log::warn(kTarget, "arayüz kapanışı tamamlamadı; süreç kapatılıyor");
        if (expired_) expired_();
        lock.lock();
    }
}

}  // namespace pelsar::app
