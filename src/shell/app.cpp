// App, Builder and the main-thread machinery of the shell.
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/panic.h"
#include "platform/data_dirs.h"
#include "platform/file_perms.h"
#include "platform/glib_log.h"
#include "shell/core.h"

namespace pelsar::shell {

using detail::AppCore;
using detail::kTarget;

// ---- Plugin defaults

tl::expected<void, std::string> Plugin::initialize(App&, const json::Value&) {
    // Succeeds by default, so a plugin with nothing to prepare does not make Builder::build fail.
    return {};
}
bool Plugin::on_navigation(const Window&, const NavigationTarget&) {
    return true;
}
void Plugin::on_run_event(App&, const RunEvent&) {}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
    return "state `" + std::string(key) + "` of command `" + std::string(command) +
           "` is not managed";
}

namespace detail {

// ---- Main-thread queue

AppCore::~AppCore() {
    // Set first because forget_window and deliver_window_event both test it: windows that go away
    // during tear-down must neither request an exit nor reach the window listener.
    tearing_down = true;
    if (runtime) runtime->shutdown();
    // Built but never run: the windows and the web context are still ours.
    for (auto& w : windows) {
        if (w->window) gtk_widget_destroy(w->window);
    }
    // App::run releases the context itself and sets the pointer to null, so this reference is
    // dropped here just when run did not get that far.
    if (web_context) g_object_unref(web_context);
}

// Runs the task at once when called on the main thread, ahead of anything already queued; from
// other threads it queues the task for drain_queue. An error means the queue was closed and the
// task did not run.
tl::expected<void, std::string> AppCore::post(std::function<void()> task) {
    if (on_main_thread()) {
        bool closed;
        {
            // The lock covers just the read of the flag. The task then runs unlocked, so it may
            // itself call post or close_queue.
            std::lock_guard lock(queue_mutex);
            closed = queue_closed;
        }
        if (closed) return tl::unexpected(std::string("the event loop has ended"));
        task();
        return {};
    }
    std::lock_guard lock(queue_mutex);
    if (queue_closed) return tl::unexpected(std::string("the event loop has ended"));
    queue.push_back(std::move(task));
    // One source serves a whole batch: if three tasks arrive before the loop turns, the first
    // creates the source and the other two just join the queue.
    if (!drain_source) {
        drain_source = g_idle_source_new();
        // Idle sources start at a lower priority than ordinary events; raising it keeps posted
        // tasks from waiting until the loop has nothing else to do.
        g_source_set_priority(drain_source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            drain_source,
            [](gpointer self) -> gboolean {
                static_cast<AppCore*>(self)->drain_queue();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // Attaching to the null (default) context makes the callback run in the main loop. The
        // context takes its own reference, so the one kept in drain_source still has to be dropped
        // by drain_queue or close_queue.
        g_source_attach(drain_source, nullptr);
    }
    return {};
}

void AppCore::drain_queue() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_mutex);
        // Taking the whole queue in one swap lets the tasks run without the lock. Whatever they or
        // other threads queue meanwhile belongs to the next batch.
        batch.swap(queue);
        if (drain_source) {
            g_source_unref(drain_source);
            // Clearing the pointer under the same lock as the swap makes the next queued task
            // create a new source; otherwise it would wait on one that is about to be removed.
            drain_source = nullptr;
        }
    }
    for (auto& task : batch) {
        task();
        // Frees what the task captured as soon as it has run, instead of holding it until the
        // whole batch is done.
        task = nullptr;
    }
}

void AppCore::close_queue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex);
        // Set under the lock that post takes, so a task is either queued before this point and
        // dropped below, or refused with an error.
        queue_closed = true;
        dropped.swap(queue);
        if (drain_source) {
            // Detaches the source from the main context so its callback no longer fires; the unref
            // after it drops our own reference.
            g_source_destroy(drain_source);
            g_source_unref(drain_source);
            drain_source = nullptr;
        }
    }
    dropped.clear();  // outside the lock: dropped work may try to post again
}

// Gives up one reference on a GObject, moving the unref to the main thread when called from
// another one. A null object is ignored.
void AppCore::release_object(gpointer object) {
    if (!object) return;
    if (on_main_thread()) {
        g_object_unref(object);
        return;
    }
    auto posted = post([object] { g_object_unref(object); });
    if (!posted) {
        // The queue is closed, so no task can do the unref. The object is parked here, and
        // App::run empties the list at the end of its tear-down, after the runtime has been shut
        // down.
        std::lock_guard lock(graveyard_mutex);
        graveyard.push_back(object);
    }
}

// ---- Run events

void AppCore::deliver_run_event(const RunEvent& event) {
    App handle = app();
    for (auto& plugin : plugins) plugin->on_run_event(handle, event);
    if (run_callback) run_callback(handle, event);
}

void AppCore::request_exit(std::optional<int> code) {
    // The first request wins: exit(3) followed by the last window closing still ends with code 3.
    // The flag is set before the event goes out, so a listener that asks to exit again does not
    // recurse.
    if (exiting) return;
    exiting = true;
    exit_code = code.value_or(0);
    // Passes on the optional rather than exit_code, so listeners can tell an explicit exit(0) from
    // the empty value sent when the last window has gone.
    deliver_run_event({RunEvent::Kind::ExitRequested, code});
    // The loop is still null while the set-up hook and the Ready event run. An exit requested then
    // is caught by the check of exiting in App::run.
    if (loop) g_main_loop_quit(loop);
}

void AppCore::deliver_window_event(const std::shared_ptr<WindowCore>& window,
                                   const WindowEvent& event) {
    if (tearing_down || !window_listener) return;
    window_listener(window_handle(window), event);
}

std::shared_ptr<WindowCore> AppCore::window_of_view(WebKitWebView* view) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& w : windows) {
        if (w->view == view) return w;
    }
    return nullptr;
}

void AppCore::forget_window(WindowCore* window) {
    bool none_left;
    {
        std::lock_guard lock(windows_mutex);
        std::erase_if(windows, [&](const auto& w) { return w.get() == window; });
        // Read under the lock but acted on after it: request_exit calls plugins and the run
        // callback, and these may call App::windows, which takes the same mutex.
        none_left = windows.empty();
    }
    if (none_left && !tearing_down) request_exit(std::nullopt);
}

Responder AppCore::make_responder(WebKitURISchemeRequest* request, std::string command) {
    auto core = std::make_shared<ResponderCore>();
    // Weak, so an unanswered call does not keep the application alive.
    core->app = weak_from_this();
    // Takes its own reference because the answer may come after the scheme handler has returned,
    // when WebKit may have dropped its own.
    core->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    core->command = std::move(command);
    return Responder(core);
}

}  // namespace detail

// ---- App

void App::manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name) const {
    std::lock_guard lock(core_->state_mutex);
    if (!core_->states.emplace(type, std::move(value)).second) {
        pelsar::panic(std::string("state of type ") + name + " is already managed");
    }
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(core_->windows_mutex);
    for (const auto& w : core_->windows) {
        // A window can still be in the list when it is no longer alive; such an entry is passed
        // over, and the search goes on.
        if (w->label == label && w->alive.load()) return core_->window_handle(w);
    }
    return std::nullopt;
}

std::vector<Window> App::windows() const {
    std::vector<Window> out;
    std::lock_guard lock(core_->windows_mutex);
    for (const auto& w : core_->windows) {
        if (w->alive.load()) out.push_back(core_->window_handle(w));
    }
    return out;
}

// Sends to every live window even after one fails, and returns the first error. With no windows it
// succeeds.
tl::expected<void, std::string> App::emit(std::string_view event,
                                          const json::Value& payload) const {
    if (core_->queue_is_closed()) return tl::unexpected(std::string("the event loop has ended"));
    tl::expected<void, std::string> result;
    // windows() returns a copy and releases windows_mutex before the first send, so the lock is
    // not held while the windows emit.
    for (const auto& w : windows()) {
        auto sent = w.emit(event, payload);
        if (!sent && result) result = std::move(sent);
    }
    return result;
}

tl::expected<void, std::string> App::post_to_main_thread(std::function<void()> task) const {
    return core_->post(std::move(task));
}

bool App::on_main_thread() const {
    return core_->on_main_thread();
}

void App::exit(int code) const {
    // The task sits in a queue owned by the core, so a strong pointer in it would make the core
    // keep itself alive.
    std::weak_ptr<AppCore> weak = core_;
    (void)core_->post([weak, code] {
        if (auto core = weak.lock()) core->request_exit(code);
    });
}

Runtime& App::runtime() const {
    return *core_->runtime;
}
const context::AppContext& App::context() const {
    return core_->ctx;
}

namespace {

// Handle for code outside the shell. It holds the core weakly, so keeping one does not prolong the
// application; after the core is gone, emit returns an error and show_main_window does nothing.
class ShellAppHandle final : public pelsar::AppHandle {
  public:
    explicit ShellAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    tl::expected<void, std::string> emit(std::string_view event,
                                         const json::Value& payload) override {
        auto core = core_.lock();
        if (!core) return tl::unexpected(std::string("the application has ended"));
        return core->app().emit(event, payload);
    }

    void show_main_window() override {
        auto core = core_.lock();
        if (!core) return;
        std::weak_ptr<AppCore> weak = core;
        (void)core->post([weak] {
            // Locked again inside the task, since the core may have gone between the post and the
            // moment the task runs.
            auto c = weak.lock();
            if (!c) return;
            App app = c->app();
            auto window = app.get_window(detail::kMainLabel);
            if (!window) return;
            (void)window->unminimize();
            (void)window->show();
            (void)window->set_focus();
            app.emit("app:shown", nullptr);
        });
    }

  private:
    std::weak_ptr<AppCore> core_;
};

}  // namespace

std::shared_ptr<pelsar::AppHandle> App::handle() const {
    return std::make_shared<ShellAppHandle>(core_);
}

// Runs the application once, on the building thread: set-up hook, Ready event, main loop, Exit
// event, tear-down. Returns the code of the first exit request.
int App::run(RunEventCallback on_event) {
    AppCore& core = *core_;
    if (!core.on_main_thread())
        pelsar::panic("App::run must be called on the thread that built it");
    if (core.ran) pelsar::panic("App::run called twice");
    core.ran = true;
    core.run_callback = std::move(on_event);

    if (core.setup) {
        auto result = core.setup(*this);
        if (!result) pelsar::panic("the shell's set-up hook failed: " + result.error());
    }
    core.deliver_run_event({RunEvent::Kind::Ready, std::nullopt});
    core.loop = g_main_loop_new(nullptr, FALSE);
    // Skipped when the set-up hook or a Ready listener has already asked to exit: there was no
    // loop to quit then, so running it now would block with nothing left to stop it.
    if (!core.exiting) g_main_loop_run(core.loop);
    g_main_loop_unref(core.loop);
    core.loop = nullptr;

    // Closed before the Exit event, so work posted by its listeners or by threads still running is
    // refused instead of waiting for a loop that has ended.
    core.close_queue();
    core.deliver_run_event({RunEvent::Kind::Exit, core.exit_code});

    // Tear-down: threads first (their dropped work may answer calls), then the windows.
    core.tearing_down = true;
    core.runtime->shutdown();
    std::vector<std::shared_ptr<detail::WindowCore>> remaining;
    {
        std::lock_guard lock(core.windows_mutex);
        // Works on a copy, because destroying a window can lead back to forget_window, which locks
        // the same mutex and erases from the list.
        remaining = core.windows;
    }
    for (auto& w : remaining) {
        if (w->window) gtk_widget_destroy(w->window);
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(core.web_context);
    // Null tells the AppCore destructor that this reference is already gone.
    core.web_context = nullptr;
    {
        std::lock_guard lock(core.graveyard_mutex);
        for (gpointer object : core.graveyard) g_object_unref(object);
        core.graveyard.clear();
    }
    return core.exit_code;
}

// ---- Builder

struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    SetupHook setup;
    CommandHandler handler;
    WindowEventListener window_listener;
    RuntimeOptions runtime_options;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defined here, where Parts is complete; the unique_ptr could not delete it from a header that
// just declares it.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name) {
    // No lock here, unlike App::manage_erased: the states are not shared until build hands them to
    // the core.
    if (!parts_->states.emplace(type, std::move(value)).second) {
        pelsar::panic(std::string("state of type ") + name + " is already managed");
    }
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
    parts_->window_listener = std::move(listener);
    return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options) {
    parts_->runtime_options = options;
    return *this;
}

namespace {

// Returns a new context whose reference the caller owns. Without a data folder it falls back to
// in-memory storage; a folder that cannot be narrowed is logged and still used.
WebKitWebContext* make_web_context() {
    // The page's storage (its saved settings among it) lives in the application data folder.
    // It holds private data (local storage, cookies): the web processes this context starts
    // inherit a umask that keeps what they write to the user, and folders left wider by an
    // earlier release are narrowed here.
    ::umask(077);
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = platform::app_data_dir()) {
        const std::string base = (*dir / "webview").string();
        const std::string cache = (*dir / "webview-cache").string();
        for (const std::string& folder : {base, cache}) {
            if (!platform::make_private_tree(folder)) {
                log::warn(kTarget, "sayfa verisi klasörü kullanıcıya kısıtlanamadı: {}", folder);
            }
        }
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
    } else {
        log::warn(kTarget, "uygulama veri klasörü yok; sayfa verisi kalıcı değil");
        data = webkit_website_data_manager_new_ephemeral();
    }
    auto* ctx = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    // The context holds its own reference to the data manager, so ours is dropped.
    g_object_unref(data);
    return ctx;
}

}  // namespace

// Order matters: GTK comes up first, then the core and its web context with both URI schemes, then
// the plugins, and the windows last, so that pages find their schemes and plugins ready. The first
// failure ends the build with an error.
tl::expected<App, std::string> Builder::build(context::AppContext context) {
    platform::route_glib_logs();  // idempotent: the program may have routed them already
    // Has an effect just when called before GTK is initialised.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return tl::unexpected(std::string("GTK could not open the X11 display"));
    }

    auto core = std::make_shared<AppCore>();
    core->ctx = std::move(context);
    // The calling thread becomes the main thread; App::run panics on any other.
    core->main_thread = std::this_thread::get_id();
    core->runtime = std::make_unique<Runtime>(parts_->runtime_options);
    core->plugins = std::move(parts_->plugins);
    core->states = std::move(parts_->states);
    core->setup = std::move(parts_->setup);
    core->handler = std::move(parts_->handler);
    core->window_listener = std::move(parts_->window_listener);

    core->web_context = make_web_context();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    for (std::string_view scheme : {context::kAssetScheme, context::kIpcScheme}) {
        const std::string name(scheme);
        // Marked secure so that requests to these schemes are not blocked as mixed content, and
        // CORS-enabled below so that pages may make cross-origin requests to them.
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // The callback must be a plain function pointer, so the core travels as raw user data; it has
    // to outlive any request WebKit delivers.
    webkit_web_context_register_uri_scheme(
        core->web_context, std::string(context::kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<AppCore*>(self)->handle_asset_request(request);
        },
        core.get(), nullptr);
    webkit_web_context_register_uri_scheme(
        core->web_context, std::string(context::kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<AppCore*>(self)->handle_ipc_request(request);
        },
        core.get(), nullptr);

    App app(core);
    const json::Value& plugin_config = core->ctx.config.plugins;
    for (auto& plugin : core->plugins) {
        const std::string name = plugin->name();
        // A plugin without an entry in the configuration, or with no plugin object there at all,
        // is given JSON null.
        const json::Value config = plugin_config.is_object() && plugin_config.contains(name)
                                       ? plugin_config.at(name)
                                       : json::Value(nullptr);
        if (auto r = plugin->initialize(app, config); !r) {
            return tl::unexpected("plugin " + name + " failed to start: " + r.error());
        }
    }
    for (const auto& window : core->ctx.config.windows) {
        // Entries with create unset are not opened at start-up.
        if (!window.create) continue;
        if (auto r = core->create_window(window); !r) return tl::unexpected(r.error());
    }
    return app;
}

}  // namespace pelsar::shell
