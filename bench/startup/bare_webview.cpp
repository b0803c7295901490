// The anchor for the program's start-up and idle figures: a bare GTK window with one WebKit view
// that loads the same page the same way the program does, from the built web UI folder on the
// secure scheme pelsar://localhost/ (the page then runs as it does outside the program's shell).
// Timed from the start of main to the first turn of the ready loop (where the program logs
// "pencere hazır") and to the page's load-finished; with --stay it stays open after the load.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
using Clock = std::chrono::steady_clock;
Clock::time_point g_start;
std::string g_root;
bool g_stay = false;

double since_start_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
}

const char* content_type(const std::string& path) {
    auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) path = "/index.html";
    gchar* body = nullptr;
    gsize size = 0;
    if (!g_file_get_contents((g_root + path).c_str(), &body, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     content_type(path));
    g_object_unref(stream);
}
}  // namespace

int main(int argc, char** argv) {
    g_start = Clock::now();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webview UI_DIST_DIR [--stay]\n");
        return 2;
    }
    g_root = argv[1];
    g_stay = argc > 2 && std::strcmp(argv[2], "--stay") == 0;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pelsar");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pelsar");
    webkit_web_context_register_uri_scheme(context, "pelsar", serve, nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pelsar://localhost/index.html");
    gtk_widget_show_all(window);
    g_idle_add(
        [](gpointer) -> gboolean {
            std::printf("ready_ms %.0f\n", since_start_ms());
            std::fflush(stdout);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::printf("loaded_ms %.0f\n", since_start_ms());
                         std::fflush(stdout);
                         if (!g_stay) gtk_main_quit();
                     }),
                     nullptr);
    gtk_main();
    return 0;
}
