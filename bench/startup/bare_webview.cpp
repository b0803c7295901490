// The anchor for the program's start-up figures: a bare GTK window with one WebKit view that
// loads the same built page the same way the program does, from the private scheme on
// pelsar://localhost/, out of its own few lines that read the dist folder. Nothing of the
// program is linked; there is no page interface, so the page takes its browser path and shows
// its sign-in card without asking a native half. Signed in (against the local fake service, the
// page's default outside the program) it shows the catalogue.
// Usage: bare_webview DIST_DIR DATA_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Served {
    std::string dist;
};

const char* content_type(std::string_view path) {
    struct Entry {
        std::string_view ext;
        const char* type;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
        {".json", "application/json"}, {".woff2", "font/woff2"},   {".woff", "font/woff"},
    };
    for (const auto& e : kTypes) {
        if (path.ends_with(e.ext)) return e.type;
    }
    return "application/octet-stream";
}

// The dist path of an address on the page's origin; the page itself for the empty path, for a
// path that climbs out of the folder and (as the program does) for a missing file.
std::string file_of(const Served& served, const char* uri) {
    std::string_view path = uri;
    if (auto at = path.find("://"); at != std::string_view::npos) {
        path.remove_prefix(at + 3);
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::string file = served.dist + "/" + std::string(path);
    if (path.empty() || path.find("..") != std::string_view::npos ||
        !g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
        file = served.dist + "/index.html";
    }
    return file;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const std::string file =
        file_of(*static_cast<Served*>(data), webkit_uri_scheme_request_get_uri(request));
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &bytes, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     content_type(file));
    g_object_unref(stream);
}

// window.open gets a window of its own, as in a browser: the page opens the sign-in page so.
GtkWidget* open_window(WebKitWebView* view, WebKitNavigationAction*, gpointer) {
    GtkWidget* opened = webkit_web_view_new_with_related_view(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);
    gtk_container_add(GTK_CONTAINER(window), opened);
    g_signal_connect_swapped(opened, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
    g_signal_connect_swapped(opened, "close", G_CALLBACK(gtk_widget_destroy), window);
    return opened;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_webview DIST_DIR DATA_DIR\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    static Served served{argv[1]};
    const std::string base = std::string(argv[2]) + "/webview";
    const std::string cache = std::string(argv[2]) + "/webview-cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pelsar");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pelsar");
    webkit_web_context_register_uri_scheme(context, "pelsar", serve, &served, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    // The page opens the sign-in page once its first request has come back, which on a busy
    // machine can be after the click's permission to open a window has lapsed.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
    g_signal_connect(view, "create", G_CALLBACK(open_window), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pelsar://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
