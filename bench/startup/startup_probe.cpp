// Preloaded into the program under test (and into the bare window alike): at the first page
// load it connects to the web view's load-changed signal and writes the CLOCK_MONOTONIC time of
// the first load-finished, in nanoseconds, to the descriptor named by STARTUP_PROBE_FD. The
// program is not changed for it; the probe only listens. With STARTUP_PROBE_TRACE set it also
// writes to standard error when each scheme request (page files and commands alike) comes and
// is answered, and the load's steps: where a start-up spends its time.
#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool tracing() {
    static const bool on = std::getenv("STARTUP_PROBE_TRACE") != nullptr;
    return on;
}

void trace(const char* what, const char* detail) {
    if (tracing()) std::fprintf(stderr, "probe %lld %s %s\n", now_ns(), what, detail ? detail : "");
}

// The wall clock beside the monotonic one, to place the program's own log lines.
__attribute__((constructor)) void on_load() {
    if (!tracing()) return;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    char text[64];
    std::snprintf(text, sizeof text, "wall=%lld.%06ld", static_cast<long long>(wall.tv_sec),
                  wall.tv_nsec / 1000);
    trace("libraries-loaded", text);
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static const char* const kSteps[] = {"started", "redirected", "committed", "finished"};
    trace("load", kSteps[event]);
    static bool written = false;
    if (event != WEBKIT_LOAD_FINISHED || written) return;
    written = true;
    const char* fd_text = std::getenv("STARTUP_PROBE_FD");
    if (!fd_text) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "loaded %lld\n", now_ns());
    if (n > 0) (void)!write(std::atoi(fd_text), line, static_cast<size_t>(n));
}

struct Handler {
    WebKitURISchemeRequestCallback callback;
    gpointer data;
};

void traced_request(WebKitURISchemeRequest* request, gpointer data) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    trace(method && std::string_view(method) == "OPTIONS" ? "request-preflight" : "request",
          webkit_uri_scheme_request_get_uri(request));
    auto* handler = static_cast<Handler*>(data);
    handler->callback(request, handler->data);
}

}  // namespace

extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
    static bool connected = false;
    if (!connected) {
        connected = true;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    }
    trace("load-uri", uri);
    real(view, uri);
    // Starting the web and network processes happens inside the call.
    trace("load-uri-returned", uri);
}

extern "C" void webkit_web_context_register_uri_scheme(WebKitWebContext* context,
                                                       const gchar* scheme,
                                                       WebKitURISchemeRequestCallback callback,
                                                       gpointer data, GDestroyNotify destroy) {
    static auto real =
        next<void (*)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer,
                      GDestroyNotify)>("webkit_web_context_register_uri_scheme");
    if (!tracing()) return real(context, scheme, callback, data, destroy);
    // Lives as long as the context's scheme, which is the process.
    real(context, scheme, traced_request, new Handler{callback, data}, nullptr);
}

extern "C" void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                               WebKitURISchemeResponse* response) {
    static auto real = next<void (*)(WebKitURISchemeRequest*, WebKitURISchemeResponse*)>(
        "webkit_uri_scheme_request_finish_with_response");
    trace("answer", webkit_uri_scheme_request_get_uri(request));
    real(request, response);
}

extern "C" void webkit_uri_scheme_request_finish(WebKitURISchemeRequest* request,
                                                 GInputStream* stream, gint64 length,
                                                 const gchar* type) {
    static auto real = next<void (*)(WebKitURISchemeRequest*, GInputStream*, gint64, const gchar*)>(
        "webkit_uri_scheme_request_finish");
    trace("answer", webkit_uri_scheme_request_get_uri(request));
    real(request, stream, length, type);
}
