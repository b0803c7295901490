// The web-view shell: native windows hosting WebKitGTK web views on X11, the embedded assets on
// the private origin pelsar://localhost under the content security policy, page-side commands
// over ipc://localhost checked by origin, window and allow-list, events to the page, managed
// state, plugins, posting to the main thread, and the task runtime with its blocking pool.
//
// Start-up: Builder -> plugins, managed state, set-up hook, command handler, window-event
// listener -> build(context) -> App::run(run-event callback), which holds the main thread until
// the loop ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <vector>

#include "base/app_state.h"
#include "base/json.h"
#include "context/app_context.h"
#include "shell/ipc_request.h"
#include "shell/runtime.h"

namespace pelsar::shell {

namespace detail {
struct AppCore;
struct WindowCore;
struct ResponderCore;
}  // namespace detail

class App;

struct Monitor {
    std::string name;           // the connector ("HDMI-1"), empty when GDK knows none
    std::int32_t x = 0, y = 0;  // physical pixels
    std::uint32_t width = 0, height = 0;
    std::int32_t scale_factor = 1;
    std::optional<std::uint32_t> refresh_mhz;  // none when GDK reports no rate
};

// A window of the program, addressed by its label. Copies are cheap; a handle outlives the
// window safely (its requests then fail with "window <label> is closed"). Every request may be
// made from any thread: it runs on the main thread and the caller waits for its result.
class Window {
  public:
    const std::string& label() const;
    App app() const;

    tl::expected<void, std::string> set_title(std::string_view title) const;
    tl::expected<std::string, std::string> title() const;
    tl::expected<void, std::string> set_decorations(bool on) const;
    tl::expected<bool, std::string> is_decorated() const;
    tl::expected<void, std::string> show() const;
    tl::expected<void, std::string> hide() const;
    tl::expected<bool, std::string> is_visible() const;
    tl::expected<void, std::string> unminimize() const;
    tl::expected<void, std::string> set_focus() const;
    tl::expected<void, std::string> set_fullscreen(bool on) const;
    tl::expected<bool, std::string> is_fullscreen() const;
    // Destroys the window (its Destroyed event follows).
    tl::expected<void, std::string> destroy() const;

    tl::expected<std::vector<Monitor>, std::string> available_monitors() const;
    tl::expected<std::optional<Monitor>, std::string> current_monitor() const;
    tl::expected<std::int32_t, std::string> scale_factor() const;
    // The X11 window id of the toplevel, for child windows of other libraries.
    tl::expected<std::uint64_t, std::string> x11_window() const;

    // Emits an event to this window's page (delivered on the main thread, only to listeners).
    // Fails when the window is closed or the loop has ended.
    tl::expected<void, std::string> emit(std::string_view event, const json::Value& payload) const;
    // The same with the payload's key order kept. Events of one thread leave in call order.
    tl::expected<void, std::string> emit_ordered(std::string_view event,
                                                 const json::Ordered& payload) const;

  private:
    friend struct detail::AppCore;
    explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WindowCore> core_;
};

// The one answer of a command call. Copies share it; the first answer counts, later ones are
// ignored. Answering is allowed from any thread. A call whose every copy is dropped unanswered
// is answered with an error, so the page's promise always settles.
class Responder {
  public:
    void resolve(const json::Value& value) const;
    void resolve_ordered(const json::Ordered& value) const;  // keeps the key order
    void reject(const json::Value& value) const;
    void reject_text(std::string_view text) const { reject(json::Value(std::string(text))); }
    bool answered() const;

  private:
    friend struct detail::AppCore;
    explicit Responder(std::shared_ptr<detail::ResponderCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ResponderCore> core_;
};

// One page-side command call as the handler receives it.
struct Invoke {
    std::string command;
    InvokeBody body;
    Headers headers;
    Window window;
    Responder responder;
};

// The program's command handler: true when it took the call (it answers then, at once or
// later), false when the name is unknown (the shell answers "Command <name> not found").
using CommandHandler = std::function<bool(Invoke& call)>;

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind;
    std::optional<int> exit_code;  // ExitRequested: the code asked for; none when the last
                                   // window closed. Exit: the code the loop ended with.
};

struct WindowEvent {
    enum class Kind { Focused, CloseRequested, Destroyed };
    Kind kind;
    bool focused = false;  // Focused: gained (true) or lost (false)
};

using WindowEventListener = std::function<void(const Window&, const WindowEvent&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;
using SetupHook = std::function<tl::expected<void, std::string>(App&)>;

// A navigation of a web view's top frame, before it happens.
struct NavigationTarget {
    std::string url;     // the full address
    std::string scheme;  // lower case, as the parser yields it
    std::string host;    // empty when the address has none
};

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Once while the shell is built, with the plugin's object of the plugin configuration (null
    // when there is none). An error fails the build.
    virtual tl::expected<void, std::string> initialize(App& app, const json::Value& config);
    // For each load of a web view's top frame (at its response, or at its failure when none
    // came) and each request for a new window (never opened), on the main thread; false
    // refuses it and the page that was there stays. Every plugin must agree. Navigations inside
    // frames are not passed here.
    virtual bool on_navigation(const Window& window, const NavigationTarget& target);
    virtual void on_run_event(App& app, const RunEvent& event);
};

// The running application. Copies are cheap and may be used from any thread.
class App {
  public:
    // Managed state, one value per type. A second registration of a type is fatal.
    template <typename T>
    void manage(std::shared_ptr<T> value) const {
        manage_erased(std::type_index(typeid(T)), std::move(value), typeid(T).name());
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }
    // The state registered under `type`; null when none is.
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;

    // Emits to every window's page; from any thread, delivered on the main thread. The first
    // failure of a window is the result; the other windows still get the event.
    tl::expected<void, std::string> emit(std::string_view event, const json::Value& payload) const;

    // Runs `task` on the main thread: at once when called there, otherwise posted to the loop.
    // Fails only once the loop has ended; the task is then dropped without running.
    tl::expected<void, std::string> post_to_main_thread(std::function<void()> task) const;
    bool on_main_thread() const;

    // Asks the loop to end with `code` (ExitRequested, then Exit once it has ended).
    void exit(int code) const;

    Runtime& runtime() const;
    const context::AppContext& context() const;

    // The handle that code outside the shell's callbacks uses (emit, show_main_window).
    std::shared_ptr<pelsar::AppHandle> handle() const;

    // Runs the loop on the calling (main) thread; returns the exit code after Exit was delivered
    // (unless the callback ended the process). Once per App.
    int run(RunEventCallback on_event = {});

  private:
    friend class Builder;
    friend class Window;
    friend struct detail::AppCore;
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
    void manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name) const;
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        manage_erased(std::type_index(typeid(T)), std::move(value), typeid(T).name());
        return *this;
    }
    // Runs once on the main thread when the loop is ready, before any command is served. A
    // failed hook is fatal.
    Builder& setup(SetupHook hook);
    // Replaces the default handler, which knows no command.
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventListener listener);
    Builder& runtime_options(RuntimeOptions options);

    // Opens the display (X11), registers the schemes, initialises the plugins and creates the
    // windows of the configuration. Call on the thread that will run the loop.
    tl::expected<App, std::string> build(context::AppContext context);

  private:
    void manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The text for a shell-supplied argument whose managed state is missing.
std::string state_not_managed_text(std::string_view key, std::string_view command);

}  // namespace pelsar::shell
