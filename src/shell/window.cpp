// Windows: the GTK toplevel with its web view, the window requests, events to the page and the
// navigation hook.
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "base/log.h"
#include "shell/core.h"

namespace pelsar::shell {

using detail::AppCore;
using detail::kTarget;
using detail::WindowCore;

namespace detail {

// Several ids may carry the same event name, so the page counts as listening until the last of
// them is removed.
bool WindowCore::page_listens(std::string_view event) const {
    for (const auto& [id, name] : page_listeners) {
        if (name == event) return true;
    }
    return false;
}

namespace {

// The page's own backdrop (its body's background), red, green, blue.
constexpr int kBackdrop[3] = {0x05, 0x05, 0x05};

// Gives null once the application is gone; the signal handlers below may still fire then and have
// to check.
std::shared_ptr<AppCore> app_of(WindowCore* w) {
    return w->app.lock();
}

// GTK signals carry only a raw pointer. This finds the owning pointer by address, so that a
// handler can keep the window alive while it runs callbacks. Null means that the window has been
// forgotten already. The lock is released on return, so callers may call functions that take it
// again.
std::shared_ptr<WindowCore> shared_of(AppCore& app, WindowCore* w) {
    std::lock_guard lock(app.windows_mutex);
    for (const auto& candidate : app.windows) {
        if (candidate.get() == w) return candidate;
    }
    return nullptr;
}

// Connected to both focus-in and focus-out; event->in tells them apart. Returning FALSE lets GTK
// go on with its own focus handling.
gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* w = static_cast<WindowCore*>(data);
    auto app = app_of(w);
    if (!app) return FALSE;
    auto shared = shared_of(*app, w);
    if (!shared) return FALSE;
    const bool focused = event->in != 0;
    app->deliver_window_event(shared, {WindowEvent::Kind::Focused, focused});
    app->emit_to(*w, kFocusEvent, focused);
    return FALSE;
}

// Runs when the user or the window manager asks to close. FALSE lets GTK destroy the window, which
// leads to on_destroy; TRUE keeps it open. The program hears of the request in either case, but
// only a listening page holds the close back.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowCore*>(data);
    auto app = app_of(w);
    if (!app) return FALSE;
    if (auto shared = shared_of(*app, w)) {
        app->deliver_window_event(shared, {WindowEvent::Kind::CloseRequested});
    }
    // A page that listens decides itself (it destroys the window when the close may go on).
    if (w->page_listens(kCloseRequestedEvent)) {
        app->emit_to(*w, kCloseRequestedEvent, nullptr);
        return TRUE;
    }
    return FALSE;
}

// The flag and pointers are cleared before anyone is told: callbacks run from here then find the
// window closed, and on_window and emit_text_to see the null pointers instead of destroyed
// widgets.
void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowCore*>(data);
    w->alive.store(false);
    w->window = nullptr;
    w->view = nullptr;
    auto app = app_of(w);
    if (!app) return;
    // Holds the core until the end of this function; forget_window may drop the application's own
    // reference to it.
    auto shared = shared_of(*app, w);
    if (!shared) return;
    app->deliver_window_event(shared, {WindowEvent::Kind::Destroyed});
    app->forget_window(w);
}

// Only the listeners are cleared; next_listener keeps counting, so an id from the former document
// never names a listener of the new one.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowCore*>(data)->page_listeners.clear();
}

// WebKitGTK's navigation decisions do not say which frame navigates, and frames (a payment
// page, say) are the page's business. The page's policy tells which addresses a frame may
// load at all: a navigation to any other address is the top frame's, and the hook judges it
// before its request leaves. The rest are judged where WebKit does tell the top frame: at its
// main resource's response, and at its load failure when no response came. A refused load
// shows nothing; the page that was there stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        return TRUE;  // refused at its response, or stopped: no error page
    }
    auto* w = static_cast<WindowCore*>(data);
    auto app = app_of(w);
    // TRUE tells WebKit that the failure is handled, so a refused address gets no error page. An
    // allowed address that failed is logged, and FALSE leaves WebKit to show its own error page.
    if (app && !app->allow_navigation(*w, uri ? uri : "")) return TRUE;
    log::warn(kTarget, "{} penceresi sayfayı yükleyemedi: {}", w->label,
              error ? error->message : "");
    return FALSE;
}

// Only logs: nothing here reloads the page or closes the window, and FALSE leaves the rest to
// WebKit.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* w = static_cast<WindowCore*>(data);
    log::error(kTarget, "{} penceresinin web görünümü süreci bitti ({})", w->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
    return FALSE;
}

// FALSE leaves the decision to WebKit, which by default lets the load go on. TRUE says it has been
// made here, and each such path calls ignore first, which cancels the load.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<WindowCore*>(data);
    auto app = app_of(w);
    if (!app) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for images, scripts and frames pass without asking the hook; only the document
        // of the top frame is judged here.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (app->allow_navigation(*w, uri ? uri : "")) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = request ? webkit_uri_request_get_uri(request) : "";
        // The order matters: for an address that a frame may load, the hook is not asked yet, as
        // this may be a frame's navigation. An address judged and allowed here is judged again at
        // its response, so plugins can hear of one navigation twice and should give the same
        // answer.
        if (!app->top_frame_only(uri) || app->allow_navigation(*w, uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // The program opens no second web view for a page; the hook still hears of the address.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    (void)app->allow_navigation(*w, uri ? uri : "");
    // The request is cancelled whatever the hook answered.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

// True when no frame may load the address, so that a navigation to it can only be the top frame's.
// The slash added to the origin makes the prefix end at the host: a longer host that merely begins
// with the same text does not match.
bool AppCore::top_frame_only(const std::string& uri) const {
    // The shell's own pages and about: documents are judged at their response, as before.
    if (uri.starts_with(std::string(context::kAssetOrigin) + "/") || uri.starts_with("about:"))
        return false;
    return !ctx.config.security.csp.frame_may_load(uri);
}

// Asks the plugins in order, and the first refusal ends the round, so later plugins do not hear of
// that address. Without plugins everything is allowed. A window that is no longer listed is
// refused outright, because there is no handle to give the plugins.
bool AppCore::allow_navigation(WindowCore& window, const std::string& uri) {
    auto shared = shared_of(*this, &window);
    if (!shared) return false;
    NavigationTarget target;
    target.url = uri;
    // When the address does not parse, the text before the first colon still serves as the scheme:
    // from "abc:rest" the colon at 3 gives "abc". Without a colon, scheme and host both stay
    // empty.
    if (GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const char* scheme = g_uri_get_scheme(parsed)) target.scheme = scheme;
        if (const char* host = g_uri_get_host(parsed)) target.host = host;
        g_uri_unref(parsed);
    } else if (auto colon = uri.find(':'); colon != std::string::npos) {
        target.scheme = uri.substr(0, colon);
    }
    // Schemes and host names ignore case, so plugins can compare plain lower-case text: "HTTPS"
    // becomes "https". The ASCII function does not depend on the locale, and target.url keeps its
    // original spelling.
    for (char& c : target.scheme) c = static_cast<char>(g_ascii_tolower(c));
    for (char& c : target.host) c = static_cast<char>(g_ascii_tolower(c));
    const Window handle = window_handle(shared);
    for (auto& plugin : plugins) {
        if (!plugin->on_navigation(handle, target)) return false;
    }
    return true;
}

tl::expected<void, std::string> AppCore::create_window(const context::WindowConfig& config) {
    auto core = std::make_shared<WindowCore>();
    core->label = config.label;
    // A weak reference, since the application's window list owns the core; a strong one would make
    // a cycle that never frees either.
    core->app = weak_from_this();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the main window gets the page interface, matching the check that accepts commands from
    // that window alone. Injection at document start puts it in place before the page's own
    // scripts run, and frames inside the page do not receive it.
    if (config.label == kMainLabel) {
        WebKitUserScript* script =
            webkit_user_script_new(page_interface_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // The web context and the content manager can only be given at construction, so the view is
    // made with g_object_new and these properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own reference to the manager by now.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // A position counts only when both coordinates are given; x alone leaves the placement as it
    // was.
    if (config.x && config.y)
        gtk_window_move(gw, static_cast<int>(*config.x), static_cast<int>(*config.y));
    // GTK takes minimum and maximum as pairs, so a missing half needs a neutral value: 0 for a
    // minimum, 32767 for a maximum. With only max_width 800, the limit becomes 800 by 32767 and no
    // minimum hint is set.
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry g{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            g.min_width = static_cast<int>(config.min_width.value_or(0));
            g.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            g.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
            g.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(gw, nullptr, &g, static_cast<GdkWindowHints>(hints));
    }
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_deletable(gw, config.closable);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_keep_below(gw, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_accept_focus(gw, config.focusable);
    gtk_window_set_focus_on_map(gw, config.focus);
    if (config.visible_on_all_workspaces) gtk_window_stick(gw);

    const context::Icon& icon = ctx.default_window_icon;
    // The pixels are 8-bit RGBA without padding, so a row takes width * 4 bytes: a 32 by 32 icon
    // has rows of 128 bytes and needs 4096 in all. g_bytes_new copies them, so the pixbuf does not
    // depend on the configuration's buffer.
    if (!icon.rgba.empty()) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    // The window and the view behind the page are as dark as the page: while a resized window
    // waits for the page to paint its new area, that area shows this, not the light theme's grey.
    const GdkRGBA dark{kBackdrop[0] / 255.0, kBackdrop[1] / 255.0, kBackdrop[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &dark);
    GtkCssProvider* css = gtk_css_provider_new();
    // Doubled braces stand for single ones in fmt, so the rule reads: window { background-color:
    // #050505; }. Both colours come from kBackdrop and so cannot drift apart.
    const std::string rule = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}",
                                         kBackdrop[0], kBackdrop[1], kBackdrop[2]);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Borrowed pointers: GTK owns the toplevel, and the toplevel owns the view. on_destroy clears
    // both.
    core->window = window;
    core->view = view;
    // The handlers get a raw pointer that holds no reference. It stays valid because the list
    // below keeps the core until on_destroy has the window forgotten.
    WindowCore* raw = core.get();
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    {
        std::lock_guard lock(windows_mutex);
        // Must come before the load starts: the handlers look the window up in this list, and
        // allow_navigation refuses a window it cannot find, which would cancel the first page.
        windows.push_back(core);
    }

    if (config.maximized) gtk_window_maximize(gw);
    if (config.fullscreen) gtk_window_fullscreen(gw);
    // config.url is a path without a leading slash: "index.html" becomes the asset origin followed
    // by "/index.html".
    const std::string url = std::string(context::kAssetOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus) gtk_window_present(gw);
    } else {
        // The view is marked visible inside the hidden window, so that showing the toplevel later
        // is enough to bring up the page.
        gtk_widget_show(GTK_WIDGET(view));
    }
    return {};
}

// For callers already on the main thread, such as the signal handlers; Window::emit gets here
// through post_delivery.
void AppCore::emit_to(WindowCore& window, std::string_view event, const json::Value& payload) {
    emit_text_to(window, event, json::dump_compact(payload));
}

void AppCore::emit_text_to(WindowCore& window, std::string_view event, const std::string& payload) {
    // An event for a closed window or one the page does not listen to is dropped, not kept for a
    // later listener.
    if (!window.view || !window.page_listens(event)) return;
    // The payload goes into the script as it is, so it must already be JSON text; the event name
    // is quoted by the dump. Event "x" with payload true ends in dispatch("x",true);. The && makes
    // the script do nothing in a document that lacks the interface.
    const std::string script = "window.__PELSAR_INTERNAL__&&window.__PELSAR_INTERNAL__.dispatch(" +
                               json::dump_compact(json::Value(std::string(event))) + "," + payload +
                               ");";
    // No callback is given, so neither the result nor a script error comes back to the sender.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace detail

// ---- Window requests

namespace {

// Common path of the window requests: runs fn on the main thread, where GTK must be used, and
// gives back its result. The closure holds the core, so the window's state outlives the call even
// if the caller's handle goes away.
template <typename R, typename F>
tl::expected<R, std::string> on_window(const std::shared_ptr<WindowCore>& core, F fn) {
    auto app = core->app.lock();
    if (!app) return tl::unexpected(std::string("the application has ended"));
    return detail::call_on_main<R>(*app, [core, fn]() -> tl::expected<R, std::string> {
        // Checked on the main thread, where on_destroy clears the pointer, so the window cannot
        // vanish between this test and fn. Every fn may therefore use w.window without a test of
        // its own.
        if (!core->window) return tl::unexpected("window " + core->label + " is closed");
        return fn(*core);
    });
}

// GDK reports geometry in logical pixels, and the scale factor turns it into device pixels: 1920
// by 1080 at scale 2 becomes 3840 by 2160, and an x of 1920 becomes 3840. A monitor without a
// model name keeps the default name.
Monitor describe(GdkMonitor* monitor) {
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    m.scale_factor = gdk_monitor_get_scale_factor(monitor);
    m.x = geometry.x * m.scale_factor;
    m.y = geometry.y * m.scale_factor;
    // A negative size would wrap to a huge number in the unsigned field, so it is raised to 0
    // first.
    m.width = static_cast<std::uint32_t>(std::max(0, geometry.width * m.scale_factor));
    m.height = static_cast<std::uint32_t>(std::max(0, geometry.height * m.scale_factor));
    const int rate = gdk_monitor_get_refresh_rate(monitor);
    // GDK counts in millihertz, so 60000 is 60 Hz. It gives 0 when the rate is unknown, and the
    // field then keeps its default.
    if (rate > 0) m.refresh_mhz = static_cast<std::uint32_t>(rate);
    return m;
}

}  // namespace

const std::string& Window::label() const {
    return core_->label;
}

App Window::app() const {
    // The handle wraps a null pointer once the application has ended.
    return App(core_->app.lock());
}

tl::expected<void, std::string> Window::set_title(std::string_view title) const {
    // The view's text need not end in a zero byte, which GTK requires, so the closure carries a
    // std::string of its own.
    return on_window<void>(
        core_, [t = std::string(title)](WindowCore& w) -> tl::expected<void, std::string> {
            gtk_window_set_title(GTK_WINDOW(w.window), t.c_str());
            return {};
        });
}

tl::expected<std::string, std::string> Window::title() const {
    return on_window<std::string>(core_,
                                  [](WindowCore& w) -> tl::expected<std::string, std::string> {
                                      const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
                                      // GTK keeps ownership of the title it returns, so the text
                                      // is copied; a window without a title gives an empty string.
                                      return std::string(t ? t : "");
                                  });
}

tl::expected<void, std::string> Window::set_decorations(bool on) const {
    return on_window<void>(core_, [on](WindowCore& w) -> tl::expected<void, std::string> {
        gtk_window_set_decorated(GTK_WINDOW(w.window), on);
        return {};
    });
}

tl::expected<bool, std::string> Window::is_decorated() const {
    return on_window<bool>(core_, [](WindowCore& w) -> tl::expected<bool, std::string> {
        // Reports the setting last made on the window; a window manager may still draw it
        // differently.
        return gtk_window_get_decorated(GTK_WINDOW(w.window)) != FALSE;
    });
}

tl::expected<void, std::string> Window::show() const {
    return on_window<void>(core_, [](WindowCore& w) -> tl::expected<void, std::string> {
        // show_all includes the web view, so this also works for a window that was created hidden.
        gtk_widget_show_all(w.window);
        return {};
    });
}

tl::expected<void, std::string> Window::hide() const {
    return on_window<void>(core_, [](WindowCore& w) -> tl::expected<void, std::string> {
        // The window and its page live on while hidden, and show brings them back; destroy is the
        // call that ends them.
        gtk_widget_hide(w.window);
        return {};
    });
}

tl::expected<bool, std::string> Window::is_visible() const {
    return on_window<bool>(core_, [](WindowCore& w) -> tl::expected<bool, std::string> {
        return gtk_widget_get_visible(w.window) != FALSE;
    });
}

tl::expected<void, std::string> Window::unminimize() const {
    return on_window<void>(core_, [](WindowCore& w) -> tl::expected<void, std::string> {
        // A request to the window manager, which may carry it out later or not at all.
        gtk_window_deiconify(GTK_WINDOW(w.window));
        return {};
    });
}

tl::expected<void, std::string> Window::set_focus() const {
    return on_window<void>(core_, [](WindowCore& w) -> tl::expected<void, std::string> {
        // present also shows a hidden window and restores a minimized one, so it does more than
        // move the focus.
        gtk_window_present(GTK_WINDOW(w.window));
        return {};
    });
}

// Only asks the window manager, so is_fullscreen can still give the old state right after this
// returns.
tl::expected<void, std::string> Window::set_fullscreen(bool on) const {
    return on_window<void>(core_, [on](WindowCore& w) -> tl::expected<void, std::string> {
        if (on)
            gtk_window_fullscreen(GTK_WINDOW(w.window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(w.window));
        return {};
    });
}

tl::expected<bool, std::string> Window::is_fullscreen() const {
    return on_window<bool>(core_, [](WindowCore& w) -> tl::expected<bool, std::string> {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        // There is no GdkWindow until the window is first realized, and such a window cannot be
        // fullscreen. Afterwards the state is what the window system reported, not what
        // set_fullscreen last asked for.
        if (!gdk) return false;
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
}

tl::expected<void, std::string> Window::destroy() const {
    return on_window<void>(core_, [](WindowCore& w) -> tl::expected<void, std::string> {
        // Goes straight to on_destroy without a delete-event, so the page gets no close request
        // and cannot hold it back. Later requests through any handle to this window fail with "is
        // closed".
        gtk_widget_destroy(w.window);
        return {};
    });
}

tl::expected<std::vector<Monitor>, std::string> Window::available_monitors() const {
    return on_window<std::vector<Monitor>>(
        core_, [](WindowCore& w) -> tl::expected<std::vector<Monitor>, std::string> {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            if (!display) return tl::unexpected(std::string("the window has no display"));
            std::vector<Monitor> out;
            const int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                // The lookup can give null for an index, and such an entry is skipped, so the list
                // may be shorter than n.
                if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe(m));
            }
            return out;
        });
}

tl::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
    return on_window<std::optional<Monitor>>(
        core_, [](WindowCore& w) -> tl::expected<std::optional<Monitor>, std::string> {
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            GdkDisplay* display = gtk_widget_get_display(w.window);
            // Not knowing the monitor is no failure: a window that is not realized yet gives an
            // empty optional, while the error text stays for a closed window or an ended
            // application.
            if (!gdk || !display) return std::optional<Monitor>();
            GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
            if (!m) return std::optional<Monitor>();
            return std::optional<Monitor>(describe(m));
        });
}

tl::expected<std::int32_t, std::string> Window::scale_factor() const {
    return on_window<std::int32_t>(core_,
                                   [](WindowCore& w) -> tl::expected<std::int32_t, std::string> {
                                       // A whole number in GTK 3, the same kind of factor that
                                       // describe multiplies by.
                                       return gtk_widget_get_scale_factor(w.window);
                                   });
}

tl::expected<std::uint64_t, std::string> Window::x11_window() const {
    return on_window<std::uint64_t>(
        core_, [](WindowCore& w) -> tl::expected<std::uint64_t, std::string> {
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            // The type test must come before GDK_WINDOW_XID, which is valid only for X11 windows.
            // Under Wayland, or before the window is realized, the caller gets an error instead of
            // an id.
            if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
                return tl::unexpected(std::string("the window has no X11 window"));
            }
            return static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk));
        });
}

namespace {

// Hands one delivery to the main thread; a window that is gone or a loop that has ended is the
// emission's failure.
tl::expected<void, std::string> post_delivery(const std::shared_ptr<WindowCore>& core,
                                              std::function<void(AppCore&)> deliver) {
    // Success means that the delivery was queued, not that the page received it: the window may
    // close or its listener may go before the main loop gets to it, and emit_text_to then drops
    // the event.
    auto app = core->app.lock();
    if (!app) return tl::unexpected(std::string("the application has ended"));
    // Reads the atomic flag rather than the window pointer, because this runs on the caller's
    // thread and the pointer belongs to the main thread.
    if (!core->alive.load()) return tl::unexpected("window " + core->label + " is closed");
    return app->post([core, deliver = std::move(deliver)] {
        // The application is looked up again when the delivery runs; holding it strongly in its
        // own queue could keep it alive.
        if (auto a = core->app.lock()) deliver(*a);
    });
}

}  // namespace

tl::expected<void, std::string> Window::emit(std::string_view event,
                                             const json::Value& payload) const {
    // Event and payload are copied into the closure, as the caller's view and reference may be
    // gone by the time it runs.
    return post_delivery(core_, [core = core_, e = std::string(event), payload](AppCore& app) {
        app.emit_to(*core, e, payload);
    });
}

tl::expected<void, std::string> Window::emit_ordered(std::string_view event,
                                                     const json::Ordered& payload) const {
    // The payload becomes text here, on the caller's thread, so its key order is fixed and
    // emit_text_to can pass it on without going through json::Value.
    return post_delivery(core_,
                         [core = core_, e = std::string(event), text = json::dump_compact(payload)](
                             AppCore& app) { app.emit_text_to(*core, e, text); });
}

}  // namespace pelsar::shell
