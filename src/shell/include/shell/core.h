// Inside the shell: the state behind App, Window and Responder handles. Not an interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "shell/shell.h"

namespace pelsar::shell::detail {

inline constexpr std::string_view kTarget = "pelsar_desktop_lib::shell";
inline constexpr std::string_view kMainLabel = "main";
// The shell's own window events, as the page interface listens to them.
inline constexpr std::string_view kFocusEvent = "window:focus";
inline constexpr std::string_view kCloseRequestedEvent = "window:close-requested";

struct WindowCore {
    std::string label;
    std::weak_ptr<AppCore> app;
    std::atomic<bool> alive{true};
    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::uint32_t, std::string> page_listeners;
    std::uint32_t next_listener = 1;

    bool page_listens(std::string_view event) const;
};

struct ResponderCore {
    std::weak_ptr<AppCore> app;
    WebKitURISchemeRequest* request = nullptr;  // one reference, released on the main thread
    std::string command;
    std::atomic<bool> answered{false};

    ~ResponderCore();
    void answer(bool ok, const json::Value& value);
    void answer_text(bool ok, std::string body);  // `body` is already JSON
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    context::AppContext ctx;
    std::thread::id main_thread;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler handler;
    WindowEventListener window_listener;
    RunEventCallback run_callback;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    mutable std::mutex windows_mutex;
    std::vector<std::shared_ptr<WindowCore>> windows;

    // The main-thread queue; closed once the loop has ended.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    bool queue_closed = false;
    GSource* drain_source = nullptr;

    GMainLoop* loop = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool ran = false;
    bool exiting = false;       // main thread only
    bool tearing_down = false;  // main thread only
    int exit_code = 0;

    // GObjects let go of off the main thread after the loop ended; released at tear-down.
    std::mutex graveyard_mutex;
    std::vector<gpointer> graveyard;

    ~AppCore();

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    tl::expected<void, std::string> post(std::function<void()> task);
    void drain_queue();
    void close_queue();
    bool queue_is_closed() {
        std::lock_guard lock(queue_mutex);
        return queue_closed;
    }
    void release_object(gpointer object);  // g_object_unref on the main thread

    void request_exit(std::optional<int> code);
    void deliver_run_event(const RunEvent& event);
    void deliver_window_event(const std::shared_ptr<WindowCore>& window, const WindowEvent& event);

    std::shared_ptr<WindowCore> window_of_view(WebKitWebView* view) const;
    tl::expected<void, std::string> create_window(const context::WindowConfig& config);
    void forget_window(WindowCore* window);

    void emit_to(WindowCore& window, std::string_view event, const json::Value& payload);
    void emit_text_to(WindowCore& window, std::string_view event, const std::string& payload);
    void handle_asset_request(WebKitURISchemeRequest* request);
    void handle_ipc_request(WebKitURISchemeRequest* request);
    void route_command(Invoke& call, WindowCore& window);
    bool run_shell_command(Invoke& call, WindowCore& window);
    bool allow_navigation(WindowCore& window, const std::string& uri);
    // True for an address no frame of the page may load under its policy: only the top frame
    // can be navigating there.
    bool top_frame_only(const std::string& uri) const;

    App app() { return App(shared_from_this()); }
    Window window_handle(std::shared_ptr<WindowCore> core) { return Window(std::move(core)); }
    Responder make_responder(WebKitURISchemeRequest* request, std::string command);
};

// Runs `fn` on the main thread and waits for its result; fails when the loop ended first.
template <typename R>
tl::expected<R, std::string> call_on_main(AppCore& app,
                                          std::function<tl::expected<R, std::string>()> fn) {
    if (app.on_main_thread()) return fn();
    struct Cell {
        std::mutex m;
        std::condition_variable cv;
        std::optional<tl::expected<R, std::string>> result;
        bool finished = false;
    };
    // The guard lives in the closure: when the closure is dropped unrun, its end wakes the caller.
    struct Guard {
        std::shared_ptr<Cell> cell;
        ~Guard() {
            if (!cell) return;
            {
                std::lock_guard lock(cell->m);
                cell->finished = true;
            }
            cell->cv.notify_all();
        }
    };
    auto cell = std::make_shared<Cell>();
    auto guard = std::make_shared<Guard>();  // built in place: a temporary would fire at once
    guard->cell = cell;
    auto posted = app.post([guard, fn = std::move(fn)] {
        auto r = fn();
        std::lock_guard lock(guard->cell->m);
        guard->cell->result = std::move(r);
    });
    guard.reset();
    if (!posted) return tl::unexpected(posted.error());
    std::unique_lock lock(cell->m);
    cell->cv.wait(lock, [&] { return cell->finished; });
    if (!cell->result) return tl::unexpected(std::string("the event loop has ended"));
    return std::move(*cell->result);
}

// The injected page interface (window.__PELSAR__), for the main window's top frame.
const char* page_interface_script();

}  // namespace pelsar::shell::detail
