// Times a start-up from outside: the clock starts just before the command is executed, the
// screen is read whenever the X server reports drawing (DAMAGE on the root window), and the
// first picture that shows the sign-in card ends the first figure; the preloaded probe reports
// the page's load-finished for the second. Then the command is asked to end (SIGTERM).
// Usage: startup_watch PROBE_SO TIMEOUT_S COMMAND [ARGS...]
// Prints "card_ms N" and "loaded_ms N"; exits 1 when the card did not show in time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool is_white(std::uint32_t px) {
    return ((px >> 16) & 0xff) >= 250 && ((px >> 8) & 0xff) >= 250 && (px & 0xff) >= 250;
}

// The card's own colour (#141414), with room for rounding in the renderer.
bool is_card(std::uint32_t px) {
    for (int shift : {16, 8, 0}) {
        const int c = static_cast<int>((px >> shift) & 0xff);
        if (c < 16 || c > 24) return false;
    }
    return true;
}

// The sign-in card shows its white button inside the dark card: a row with a long run of white
// whose both sides, a few pixels out, are the card's colour. A blank (white) web view or the
// screen's background does not look like that.
bool shows_card(const XImage* image) {
    constexpr int kMinRun = 160;
    constexpr int kSide = 8;
    for (int y = 0; y < image->height; y += 2) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        int x = 0;
        while (x < image->width) {
            if (!is_white(row[x])) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < image->width && is_white(row[x])) ++x;
            if (x - start >= kMinRun && start - kSide >= 0 && x - 1 + kSide < image->width &&
                is_card(row[start - kSide]) && is_card(row[x - 1 + kSide])) {
                return true;
            }
        }
    }
    return false;
}

// The CPU time (user and system, ms) of `root` and every process below it, each named.
std::string cpu_of_tree(pid_t root) {
    std::string out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    struct Entry {
        pid_t pid, parent;
        double ms;
        std::string name;
    };
    std::vector<Entry> all;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* d = readdir(proc)) {
        const pid_t pid = std::atoi(d->d_name);
        if (pid <= 0) continue;
        std::FILE* f = std::fopen(("/proc/" + std::string(d->d_name) + "/stat").c_str(), "r");
        if (!f) continue;
        char line[1024];
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = 0;
        char* open = std::strchr(line, '(');
        char* close = std::strrchr(line, ')');
        if (!open || !close) continue;
        int parent = 0;
        unsigned long user = 0, system = 0;
        // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
        // cmajflt utime stime.
        if (std::sscanf(close + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &parent,
                        &user, &system) != 3)
            continue;
        all.push_back({pid, parent, (user + system) * 1000.0 / tick, std::string(open + 1, close)});
    }
    closedir(proc);
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& e : all) {
            if (e.parent == tree[i]) tree.push_back(e.pid);
        }
    }
    for (const auto& e : all) {
        for (pid_t p : tree) {
            if (p == e.pid) out += " " + e.name + "=" + std::to_string(static_cast<int>(e.ms));
        }
    }
    return out;
}

void end_child(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_watch PROBE_SO TIMEOUT_S COMMAND [ARGS...]\n");
        return 2;
    }
    const std::string probe = argv[1];
    const double timeout_s = std::atof(argv[2]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup_watch: no X display\n");
        return 2;
    }
    int damage_event = 0, damage_error = 0;
    if (!XShmQueryExtension(display) ||
        !XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "startup_watch: the X server lacks MIT-SHM or DAMAGE\n");
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XShmSegmentInfo shm{};
    XImage* image =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                        &shm, static_cast<unsigned>(DisplayWidth(display, screen)),
                        static_cast<unsigned>(DisplayHeight(display, screen)));
    if (!image || image->bits_per_pixel != 32) {
        std::fprintf(stderr, "startup_watch: a 32-bit screen image is needed\n");
        return 2;
    }
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line * image->height),
                       IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // goes away with the last detach
    const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    XSync(display, False);

    int probe_pipe[2];
    if (pipe2(probe_pipe, O_CLOEXEC) != 0) return 2;
    const std::int64_t start = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = dup(probe_pipe[1]);  // without close-on-exec
        setenv("STARTUP_PROBE_FD", std::to_string(fd).c_str(), 1);
        const char* preload = std::getenv("LD_PRELOAD");
        setenv("LD_PRELOAD", preload ? (probe + ":" + preload).c_str() : probe.c_str(), 1);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    close(probe_pipe[1]);
    const bool trace = std::getenv("STARTUP_PROBE_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "probe %lld exec\n", static_cast<long long>(start));

    std::int64_t card_at = 0, loaded_at = 0;
    const std::int64_t deadline = start + static_cast<std::int64_t>(timeout_s * 1e9);
    std::string probe_text;
    bool child_gone = false;
    while ((!card_at || !loaded_at) && now_ns() < deadline && !child_gone) {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {probe_pipe[0], POLLIN, 0}};
        const int wait_ms = static_cast<int>((deadline - now_ns()) / 1000000) + 1;
        if (!XPending(display)) poll(fds, 2, wait_ms);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[128];
            const ssize_t n = read(probe_pipe[0], buffer, sizeof buffer);
            if (n > 0) probe_text.append(buffer, static_cast<size_t>(n));
            if (n == 0) child_gone = true;
            long long at = 0;
            if (!loaded_at && std::sscanf(probe_text.c_str(), "loaded %lld", &at) == 1)
                loaded_at = at;
        }
        bool drawn = false;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == damage_event + XDamageNotify) drawn = true;
        }
        if (!drawn || card_at) continue;
        const std::int64_t seen = now_ns();
        XDamageSubtract(display, damage, None, None);
        XShmGetImage(display, root, image, 0, 0, AllPlanes);
        if (shows_card(image)) {
            card_at = seen;
            if (trace)
                std::fprintf(stderr, "probe %lld card cpu_ms%s\n", static_cast<long long>(seen),
                             cpu_of_tree(pid).c_str());
        }
    }
    end_child(pid);
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
    if (card_at) std::printf("card_ms %.1f\n", static_cast<double>(card_at - start) / 1e6);
    if (loaded_at) std::printf("loaded_ms %.1f\n", static_cast<double>(loaded_at - start) / 1e6);
    if (!card_at) {
        std::fprintf(stderr, "startup_watch: the sign-in card did not show within %.0f s\n",
                     timeout_s);
        return 1;
    }
    if (!loaded_at) {
        std::fprintf(stderr, "startup_watch: the page did not report load-finished\n");
        return 1;
    }
    return 0;
}
