// The tray icon: its menu of the user's leases pushed by the web UI, the show, send-logs and quit
// items, and the quit handshake that ends the program by itself when the web UI does not
// acknowledge within 6 s.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"
#include "platform/status_notifier.h"

namespace pelsar::shell {
class App;
}

namespace pelsar::app {

struct TrayLease {
    std::string machine_id;  // machineId
    std::string label;
};

struct TrayLabels {
    std::optional<std::string> empty;
    std::string show;
    std::string quit;
    std::optional<std::string> send_logs;  // sendLogs
    std::string tooltip;
};

// The quit handshake: each quit asked from the tray must be acknowledged by the web UI within
// the grace time, or `expired` runs (the shutdown). An acknowledgement covers every request made
// so far. The thread `tray-quit-watch` starts with the first request and is joined when the
// watch is retired.
class TrayQuitWatch {
  public:
    explicit TrayQuitWatch(std::function<void()> expired,
                           std::chrono::milliseconds grace = std::chrono::seconds(6));
    ~TrayQuitWatch();
    TrayQuitWatch(const TrayQuitWatch&) = delete;
    TrayQuitWatch& operator=(const TrayQuitWatch&) = delete;

    std::uint64_t request();  // counts one request; its number
    void acknowledge();
    bool acknowledged(std::uint64_t request) const;
    // Joins the thread; a request after this is counted but never expires. Also on destruction.
    void retire();

  private:
    void run();

    const std::function<void()> expired_;
    const std::chrono::milliseconds grace_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t requests_ = 0;
    std::uint64_t acked_ = 0;
    // Requests not yet acknowledged, oldest first, with the time their grace ends.
    std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> pending_;
    bool stop_ = false;
    std::thread thread_;
};

// Managed state of the shell.
class TrayState {
  public:
    // `quit_expired` runs when a quit asked from the tray is not acknowledged in time.
    explicit TrayState(std::function<void()> quit_expired) : quit_watch_(std::move(quit_expired)) {}
    bool active() const { return active_.load(); }
    TrayQuitWatch& quit_watch() { return quit_watch_; }

  private:
    friend bool setup_tray(shell::App&, std::optional<std::string>);
    friend void apply_tray_update(const std::shared_ptr<TrayState>&, std::vector<TrayLease>,
                                  TrayLabels);
    friend std::optional<std::string> tray_state_text(TrayState&);

    // Lock order: icon, then text.
    std::mutex text_mutex_;
    std::optional<std::string> first_line_;
    std::mutex icon_mutex_;
    std::unique_ptr<platform::StatusNotifierItem> icon_;
    std::atomic<bool> active_{false};
    TrayQuitWatch quit_watch_;
};

TrayLabels default_tray_labels();

// The menu in its order; fails when a text cannot be carried by the menu (a NUL inside it).
tl::expected<std::vector<platform::TrayMenuEntry>, std::string> build_tray_menu(
    const std::vector<TrayLease>& leases, const TrayLabels& labels,
    const std::optional<std::string>& first_line);

// Main thread, once, from the set-up hook. True when the icon exists.
bool setup_tray(shell::App& app, std::optional<std::string> first_line);

std::optional<std::string> tray_state_text(TrayState& state);

// Main thread.
void apply_tray_update(const std::shared_ptr<TrayState>& state, std::vector<TrayLease> leases,
                       TrayLabels labels);

// The arguments of `tray_sync`, with the argument texts of the command layer.
tl::expected<std::vector<TrayLease>, std::string> parse_tray_leases(std::string_view command,
                                                                    const json::Value& value);
tl::expected<TrayLabels, std::string> parse_tray_labels(std::string_view command,
                                                        const json::Value& value);

void on_tray_icon_event(const platform::TrayIconEvent& event);
void on_tray_menu_event(TrayQuitWatch& quit_watch, const std::string& id);

}  // namespace pelsar::app
