// The anchor for the program's start-up figure: a bare GTK window with one WebKit view that
// loads the same page, timed from the start of main to the first turn of the ready loop (where
// the program logs "pencere hazır") and to the page's load-finished.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <chrono>
#include <cstdio>

namespace {
using Clock = std::chrono::steady_clock;
Clock::time_point g_start;
double since_start_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
}
}  // namespace

int main(int argc, char** argv) {
    g_start = Clock::now();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webview file:///path/index.html\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    g_idle_add(
        [](gpointer) -> gboolean {
            std::printf("ready_ms %.0f\n", since_start_ms());
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::printf("loaded_ms %.0f\n", since_start_ms());
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     nullptr);
    gtk_main();
    return 0;
}
