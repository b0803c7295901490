/*
 * Runs a private X server and D-Bus session bus for the test process, then looks at what is on
 * that screen through Xlib. The constructor launches each server with a helper that reads one line
 * back, the display number or bus address, and exports both only when the two are up. The
 * screenshot and window functions take no session object: each opens its own connection through
 * DISPLAY, so they reach this server only after an XSession has come up.
 */
#include "gui/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pelsar::testing {
namespace {

// Starts `argv` with `fd_out` as the write end of a pipe whose number replaces "{fd}" in the
// arguments; returns the first line written there (or empty after `timeout_ms`).
pid_t spawn_reporting(std::vector<std::string> argv, std::string& line, int timeout_ms) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    for (auto& a : argv) {
        if (auto p = a.find("{fd}"); p != std::string::npos)
            a.replace(p, 4, std::to_string(fds[1]));
    }
    // Taken before the fork so the child can compare: if the parent died before prctl took effect,
    // no death signal would come, but getppid() differs and the child exits.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. The parent then reads end of file and returns a positive
        // pid with an empty line, so callers must test both.
        _exit(127);
    }
    close(fds[1]);
    line.clear();
    pollfd p{fds[0], POLLIN, 0};
    char buf[256];
    while (line.find('\n') == std::string::npos && poll(&p, 1, timeout_ms) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return pid;
}

// Sends SIGTERM, then polls 200 times at 10 ms, about two seconds, before SIGKILL. waitpid gives 0
// while the child runs; once the loop has reaped it, the next call gives -1 and the kill is
// skipped. Pids of 0 or below are refused because kill() would signal a whole group.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10'000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

}  // namespace

// Each failure checked here returns with ok_ false and before the environment is touched. The
// object still counts as constructed, so the destructor stops whatever did start.
XSession::XSession() {
    char tmpl[] = "/tmp/pelsar-gui-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "no temporary folder";
        return;
    }
    home_ = tmpl;
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);

    std::string number;
    // With -displayfd the server picks a free display number itself and reports it: "7" becomes
    // ":7".
    xvfb_ = spawn_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"},
                            number, 15'000);
    if (xvfb_ <= 0 || number.empty()) {
        error_ = "Xvfb did not start";
        return;
    }
    display_ = ":" + number;
    std::string address;
    dbus_ = spawn_reporting({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"},
                            address, 15'000);
    if (dbus_ <= 0 || address.empty()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // No GPU here: software rendering without the DMA-BUF path.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // WebKit's process sandbox cannot be set up for root; only then is it switched off.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ok_ = true;
}

XSession::~XSession() {
    stop(dbus_);
    stop(xvfb_);
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

// Gives an empty shot of width 0 when no display opens. The rectangle must lie inside the screen,
// or X answers BadMatch and Xlib's default handler ends the process.
Screenshot grab_screen(int x, int y, int width, int height) {
    Screenshot shot;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return shot;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
        shot.width = width;
        shot.height = height;
        shot.pixels.resize(static_cast<std::size_t>(width) * height);
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                // Rows are packed without padding: in a shot 10 wide, column 3 of row 2 lands at
                // index 23.
                shot.pixels[static_cast<std::size_t>(row) * width + col] =
                    static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff);
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return shot;
}

namespace {

// Another program's window can go between the listing and the look; Xlib's own handler would
// end the test process on that BadWindow.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

XWindowFacts inspect_window(std::uint64_t xid) {
    XWindowFacts facts;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return facts;
    const auto previous = XSetErrorHandler(ignore_x_error);
    const Window w = static_cast<Window>(xid);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs)) {
        facts.width = attrs.width;
        facts.height = attrs.height;
        facts.mapped = attrs.map_state == IsViewable;
        Window child;
        XTranslateCoordinates(d, w, attrs.root, 0, 0, &facts.x, &facts.y, &child);
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // The length 1024 counts 32-bit units, so at most 4096 bytes of the name are read.
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        facts.net_wm_name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    // Waits for the server's pending answers, so that a late error still meets the ignoring
    // handler, which is process-wide, before the previous one returns.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return facts;
}

// Ids come in stacking order, bottom first; the list is empty when no display opens.
std::vector<std::uint64_t> top_level_windows() {
    std::vector<std::uint64_t> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) out.push_back(children[i]);
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace pelsar::testing
