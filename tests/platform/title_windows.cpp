// A second program on the X server for the window-closing tests: opens one top-level window per
// argument ("+title" shown, "-title" never mapped), prints "ready" once the shown ones are
// mapped, then "closed N" for each window asked to close through WM_DELETE_WINDOW (and destroys
// it). Ends on SIGTERM or when its connection goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
    std::vector<Window> windows;
    int pending_maps = 0;
    for (int i = 1; i < argc; ++i) {
        const bool shown = argv[i][0] == '+';
        const char* title = argv[i] + 1;
        Window w =
            XCreateSimpleWindow(d, DefaultRootWindow(d), 10 * i, 10 * i, 120, 80, 0, 0, 0xffffff);
        XSelectInput(d, w, StructureNotifyMask);
        XChangeProperty(d, w, net_wm_name, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title),
                        static_cast<int>(std::strlen(title)));
        XStoreName(d, w, "ascii only");  // WM_NAME differs: _NET_WM_NAME must win
        XSetWMProtocols(d, w, &delete_window, 1);
        if (shown) {
            XMapWindow(d, w);
            ++pending_maps;
        }
        windows.push_back(w);
    }
    XFlush(d);
    bool announced = false;
    while (true) {
        if (!announced && pending_maps == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) --pending_maps;
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == delete_window) {
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (windows[i] == e.xclient.window) {
                    std::printf("closed %zu\n", i);
                    std::fflush(stdout);
                    XDestroyWindow(d, windows[i]);
                    XFlush(d);
                }
            }
        }
    }
}
