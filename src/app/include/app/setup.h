// What the start-up hands the web-view shell: the set-up hook of the main window, the window
// event listener, the navigation guard plugin and the command handler.
#pragma once

#include <chrono>
#include <memory>
#include <tl/expected.hpp>

#include "app/instance.h"
#include "shell/shell.h"

namespace pelsar::app {

// What the start-up hands the set-up hook, and what the set-up makes that lives until the
// shutdown retires it.
struct StartupContext {
    StartupContext(SingleInstance instance, std::chrono::steady_clock::time_point start)
        : instance(std::move(instance)), start(start) {}
    SingleInstance instance;
    std::chrono::steady_clock::time_point start;
    // Brings the main window forward when a second start asks; none without a show signal.
    std::unique_ptr<ShowSignalListener> show_listener;
};

// Runs once on the main thread when the loop is ready.
tl::expected<void, std::string> setup_main_window(shell::App& app, StartupContext& context);

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

// The plugin "navigation-guard".
std::unique_ptr<shell::Plugin> navigation_guard_plugin();

// The shell's command handler: the dispatcher behind the shell's call type.
bool handle_invoke(shell::Invoke& invoke);

}  // namespace pelsar::app
