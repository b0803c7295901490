// The tray icon: its menu of the user's leases pushed by the web UI, the show, send-logs and quit
// items, and the quit handshake that ends the program by itself when the web UI does not
// acknowledge within 6 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Managed state of the shell.
class TrayState {
  public:
    bool active() const { return active_.load(); }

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
void on_tray_menu_event(const std::string& id);

// The quit handshake.
std::uint64_t request_tray_quit();  // counts one request; its number
void acknowledge_tray_quit();       // covers every request made so far
bool tray_quit_acknowledged(std::uint64_t request);
void tray_quit_watchdog(std::uint64_t request);

}  // namespace pelsar::app
