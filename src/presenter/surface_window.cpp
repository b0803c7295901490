/*
 * Keeps an X11 child window inside the main window as the place where the picture is drawn, and
 * moves the keyboard focus to it and back. Placing, hiding and refreshing change one State; the
 * resulting window id and size are published under a mutex, and a change there nudges the drawing
 * side. A GDK event filter feeds key and pointer events into the same State. Refreshing swaps in a
 * new window and parks the old one until destroy_retired; retire() finally releases the filter,
 * windows and cursor.
 */
#include "presenter/surface_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "presenter_internal.h"

namespace pelsar::stream {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "stream.surface";
// Button events are not in the mask; a press reaches the focus code through button_down().
constexpr long kSurfaceEvents = KeyPressMask | KeyReleaseMask | EnterWindowMask | LeaveWindowMask |
                                PointerMotionMask | FocusChangeMask | StructureNotifyMask;

// NeverPlaced makes refresh() do nothing before the first place(). hide() turns only Shown into
// Hidden, so it does not end that state.
enum class Visibility : std::uint8_t { Hidden = 0, Shown = 1, NeverPlaced = 2 };

// Compares the keys the X server reports as down with the key events that arrive. `snapshot` is
// the last polled keyboard, `since` the start of the current count, and `counter_at_start` the
// value of key_messages at that moment.
struct MissingKeysWatch {
    std::optional<std::bitset<256>> snapshot;
    std::optional<Clock::time_point> since;
    std::uint32_t presses = 0;
    std::uint32_t counter_at_start = 0;
    std::optional<Clock::time_point> last_report;
};

}  // namespace

// Main-thread state of the surface, and its published placement.
struct SurfaceWindow::State {
    std::function<void()> nudge;
    mutable std::mutex placement_mutex;
    // Guarded by placement_mutex; empty while there is no visible surface to draw on.
    std::optional<SurfacePlacement> placement;

    ::Window remembered_focus = None;
    // Counts presses and releases, repeats included, while window_keys counts a held key once.
    // Press, press, press, release adds 4 here and 1 there.
    std::uint32_t key_messages = 0;
    std::uint32_t window_keys = 0;
    // Holds a value only while the surface is meant to be shown; replace_on_focus() does nothing
    // without it.
    std::optional<SurfaceRect> replace_rect;
    ::Window surface = None;
    ::Window main = None;
    // Kept for a hidden surface too, so that refresh() can rebuild it at the same spot.
    SurfaceRect last_rect;
    Visibility visibility = Visibility::NeverPlaced;
    ::Window retired = None;
    bool filter_installed = false;
    Cursor invisible = None;
    std::bitset<256> keys_down;
    std::optional<Clock::time_point> last_focus_log;
    MissingKeysWatch watch;
};

namespace {

using SurfaceState = SurfaceWindow::State;

// Null when GDK runs on something other than X11. The code that uses trapped() checks this first,
// since trapped() itself needs an X11 display.
Display* x_display() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return nullptr;
    return gdk_x11_display_get_xdisplay(gdk);
}

// Runs X requests with errors trapped: GDK ends the process on an untrapped error of its own
// connection. The result is the X error code, 0 when none came.
template <typename F>
int trapped(F&& requests) {
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    requests();
    // The pop waits until the server has dealt with the requests, so an error they caused is known
    // here and not raised later.
    return gdk_x11_display_error_trap_pop(gdk);
}

::Window focused_window(Display* d) {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // PointerRoot is a focus mode and not a window, so callers get None and never use it as an id.
    return focus == PointerRoot ? None : focus;
}

std::string class_name(Display* d, ::Window w) {
    XClassHint hint{};
    std::string out;
    trapped([&] {
        if (XGetClassHint(d, w, &hint)) {
            if (hint.res_class) out = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    });
    // A window without a class, or one that has vanished meanwhile, is shown as "?".
    if (out.empty()) out = "?";
    return std::string(utf8::take_chars(utf8::decode_lossy(out), 64));
}

void install_cursor_and_events(SurfaceState& s, Display* d, ::Window w) {
    if (s.invisible == None) {
        static const char kEmpty[1] = {0};
        Pixmap blank = XCreateBitmapFromData(d, w, kEmpty, 1, 1);
        XColor black{};
        // The bitmap serves as both shape and mask; with its only bit clear nothing is painted,
        // which hides the pointer. The cursor is made once and reused for the windows refresh()
        // creates.
        s.invisible = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
        XFreePixmap(d, blank);
    }
    XDefineCursor(d, w, s.invisible);
    XSelectInput(d, w, kSurfaceEvents);
}

void set_placement(SurfaceState& s, std::optional<SurfacePlacement> placement) {
    {
        std::lock_guard lock(s.placement_mutex);
        // An unchanged placement wakes nobody. The nudge below runs after the lock is released, so
        // a callee may read placement() without blocking on the same mutex.
        if (s.placement == placement) return;
        s.placement = placement;
    }
    if (s.nudge) s.nudge();
}

void publish(SurfaceState& s, bool visible) {
    if (visible && s.surface != None) {
        // The same floor of 1 as in move_and_show, so the published size agrees with the window's;
        // X refuses a zero width or height.
        set_placement(s, SurfacePlacement{s.surface, std::max(1, s.last_rect.width),
                                          std::max(1, s.last_rect.height)});
    } else {
        set_placement(s, std::nullopt);
    }
}

void move_and_show(SurfaceState& s, Display* d, const SurfaceRect& r, bool visible) {
    trapped([&] {
        // The window is moved before it is mapped, so it does not appear at its old position
        // first. Raising it puts it above its siblings in the main window.
        XMoveResizeWindow(d, s.surface, r.x, r.y, static_cast<unsigned>(std::max(1, r.width)),
                          static_cast<unsigned>(std::max(1, r.height)));
        if (visible) {
            XMapWindow(d, s.surface);
            XRaiseWindow(d, s.surface);
        } else {
            XUnmapWindow(d, s.surface);
        }
        XFlush(d);
    });
}

void on_key(SurfaceState& s, const XKeyEvent& key, bool press) {
    ++s.key_messages;
    // X keycodes fit in 8 bits; the mask keeps the index inside the 256-bit set.
    const std::size_t code = key.keycode & 0xFF;
    if (press) {
        // With detectable auto-repeat a held key sends presses without releases.
        if (!s.keys_down.test(code)) ++s.window_keys;
        s.keys_down.set(code);
    } else {
        s.keys_down.reset(code);
    }
}

void take_focus(SurfaceState& s, Display* d) {
    const ::Window focus = focused_window(d);
    // Pointer motion leads here again and again. Returning early keeps the surface from being
    // remembered as the window to give the focus back to.
    if (focus == s.surface) return;
    s.remembered_focus = focus;
    set_x_focus(s.surface);
}

bool has_focus(const SurfaceState& s) {
    Display* d = x_display();
    return d != nullptr && s.surface != None && focused_window(d) == s.surface;
}

void give_focus_back(SurfaceState& s) {
    Display* d = x_display();
    if (d == nullptr) return;
    const ::Window back = s.remembered_focus;
    // The remembered window is used once; the next take_focus() stores a new one.
    s.remembered_focus = None;
    XWindowAttributes attributes{};
    const bool exists =
        back != None && trapped([&] { XGetWindowAttributes(d, back, &attributes); }) == 0;
    // X refuses focus for a window that is not viewable, so an unmapped or destroyed one is passed
    // over for the main window, and lacking that the focus follows the pointer.
    if (exists && attributes.map_state == IsViewable) {
        set_x_focus(back);
    } else if (s.main != None) {
        set_x_focus(s.main);
    } else {
        trapped([&] { XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime); });
    }
}

// GDK hands the filter its user data: the surface's state.
GdkFilterReturn surface_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    SurfaceState& s = *static_cast<SurfaceState*>(data);
    // The filter is installed for all windows, so events of others, a retired surface included, go
    // on to GDK untouched.
    if (s.surface == None || event->xany.window != s.surface) return GDK_FILTER_CONTINUE;
    Display* d = event->xany.display;
    switch (event->type) {
        case KeyPress:
            on_key(s, event->xkey, true);
            return GDK_FILTER_REMOVE;
        case KeyRelease:
            on_key(s, event->xkey, false);
            return GDK_FILTER_REMOVE;
        case EnterNotify:
        case MotionNotify:
            take_focus(s, d);
            return GDK_FILTER_REMOVE;
        case LeaveNotify:
            // Grabs also produce leave events, with another mode, although the pointer has not
            // moved away; only a real crossing gives the focus back.
            if (event->xcrossing.mode == NotifyNormal && has_focus(s)) give_focus_back(s);
            return GDK_FILTER_REMOVE;
        default:
            return GDK_FILTER_CONTINUE;
    }
}

// The toplevel (child of the root) that holds `w`.
::Window toplevel_of(Display* d, ::Window w) {
    ::Window root = DefaultRootWindow(d);
    // Climbs parent by parent until the next parent is the root, for 64 levels at most. A failed
    // query, for instance on a window just destroyed, yields None.
    for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
        ::Window r = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (trapped([&] { XQueryTree(d, w, &r, &parent, &children, &count); }) != 0) return None;
        if (children) XFree(children);
        if (parent == root || parent == None) return w;
        w = parent;
    }
    return w == root ? None : w;
}

::Window foreground_window(Display* d) {
    // True means the atom is only looked up: None says that nobody on this server has defined it,
    // and the focus is used instead.
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib hands out format 32 items as longs, so the value is read at the width of ::Window
        // and not as a 32-bit integer.
        if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr) {
            ::Window w = items == 1 && format == 32 ? *reinterpret_cast<::Window*>(data) : None;
            XFree(data);
            if (w != None) return w;
        }
    }
    const ::Window focus = focused_window(d);
    return focus == None ? None : toplevel_of(d, focus);
}

std::optional<std::uint32_t> window_pid(Display* d, ::Window w) {
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint32_t> pid;
    // The window can belong to another program and vanish at any moment, so the query is trapped
    // and a failure leaves the pid empty.
    trapped([&] {
        if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            if (items == 1 && format == 32)
                pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
    });
    return pid;
}

}  // namespace

// Returns true only if X accepted the request; the sync inside the trap makes a refusal visible at
// once. If the window later stops being viewable, the focus reverts to its parent.
bool set_x_focus(std::uint64_t window) {
    Display* d = x_display();
    if (d == nullptr || window == 0) return false;
    return trapped([&] {
               XSetInputFocus(d, static_cast<::Window>(window), RevertToParent, CurrentTime);
               XSync(d, False);
           }) == 0;
}

namespace {

tl::expected<::Window, std::string> create_window(SurfaceState& s, ::Window main_window,
                                                  SurfaceRect rect) {
    Display* d = x_display();
    if (d == nullptr) return tl::unexpected(std::string("gömülü yüzey açılamadı (X11 yok)"));
    if (!s.filter_installed) {
        // The filter gets a pointer to the State, so it must be removed before the State goes; the
        // flag makes later windows reuse the one filter.
        gdk_window_add_filter(nullptr, surface_filter, &s);
        XkbSetDetectableAutoRepeat(d, True, nullptr);
        s.filter_installed = true;
    }
    ::Window w = None;
    const int error = trapped([&] {
        const unsigned long black = BlackPixel(d, DefaultScreen(d));
        w = XCreateSimpleWindow(d, main_window, rect.x, rect.y,
                                static_cast<unsigned>(std::max(1, rect.width)),
                                static_cast<unsigned>(std::max(1, rect.height)), 0, black, black);
        install_cursor_and_events(s, d, w);
        XSync(d, False);
    });
    if (error != 0 || w == None) {
        // Xlib picks the window id on its own side, so w can be set even though a request failed.
        // The destroy is trapped for the case that the window never came to exist.
        if (w != None) trapped([&] { XDestroyWindow(d, w); });
        return tl::unexpected(fmt::format("gömülü yüzey açılamadı (X hatası {})", error));
    }
    log::debug(kTarget, "gömülü yüzey açıldı (hwnd {:#x})", w);
    return w;
}

void destroy_window(::Window w) {
    Display* d = x_display();
    if (w == None || d == nullptr) return;
    trapped([&] {
        XDestroyWindow(d, w);
        XFlush(d);
    });
}

}  // namespace

SurfaceWindow::SurfaceWindow(std::function<void()> nudge) : state_(std::make_unique<State>()) {
    state_->nudge = std::move(nudge);
}

SurfaceWindow::~SurfaceWindow() {
    // Only the filter is undone here, because it points into the State. The windows and the cursor
    // are released in retire().
    if (state_->filter_installed) gdk_window_remove_filter(nullptr, surface_filter, state_.get());
}

tl::expected<void, std::string> SurfaceWindow::place(const shell::App& app, SurfaceRect rect,
                                                     bool visible) {
    auto main = app.get_window("main");
    if (!main)
        return tl::unexpected(std::string("pencere tutamacı alınamadı: window main is closed"));
    auto xid = main->x11_window();
    if (!xid) return tl::unexpected("pencere tutamacı alınamadı: " + xid.error());
    Display* d = x_display();
    if (d == nullptr) return tl::unexpected(std::string("beklenmeyen pencere tipi: X11 değil"));
    State& s = *state_;
    s.main = static_cast<::Window>(*xid);
    // The first call creates the window; later calls move the same one, unless a failed refresh()
    // or retire() has left none.
    if (s.surface == None) {
        auto created = create_window(s, s.main, rect);
        if (!created) return tl::unexpected(created.error());
        s.surface = *created;
    }
    // Must be stored before publish(), which takes the size from it.
    s.last_rect = rect;
    move_and_show(s, d, rect, visible);
    s.visibility = visible ? Visibility::Shown : Visibility::Hidden;
    // Regaining the main window's focus re-shows only a surface that was shown.
    if (visible) {
        s.replace_rect = rect;
    } else {
        s.replace_rect.reset();
    }
    publish(s, visible);
    return {};
}

void SurfaceWindow::hide() {
    State& s = *state_;
    s.replace_rect.reset();
    // The placement is withdrawn before the window is unmapped, so no new reader is sent to a
    // window on its way out.
    set_placement(std::nullopt);
    if (s.visibility == Visibility::Shown) s.visibility = Visibility::Hidden;
    Display* d = x_display();
    if (s.surface == None || d == nullptr) return;
    // Asked before unmapping: afterwards X would already have moved the focus to the parent, and
    // the remembered window would not get it back.
    if (has_focus()) give_focus_back();
    trapped([&] {
        XUnmapWindow(d, s.surface);
        XFlush(d);
    });
}

void SurfaceWindow::refresh() {
    State& s = *state_;
    Display* d = x_display();
    if (s.visibility == Visibility::NeverPlaced || s.surface == None || s.main == None ||
        d == nullptr)
        return;
    // There is one slot for a retired window; an older one still in it must go first, or its id
    // would be overwritten and the window left behind.
    destroy_retired();
    if (has_focus()) give_focus_back();
    trapped([&] { XUnmapWindow(d, s.surface); });
    s.retired = s.surface;
    s.surface = None;
    if (s.nudge) s.nudge();  // the next step destroys the retired window
    // The releases of keys held now will not reach the new window. If their bits stayed set, the
    // next press would pass for a repeat and not be counted.
    s.keys_down.reset();
    auto created = create_window(s, s.main, s.last_rect);
    if (!created) {
        log::warn(kTarget, "gömülü yüzey tazelenemedi: {}", created.error());
        // `surface` stays None here, so the next place() creates a window again.
        set_placement(std::nullopt);
        return;
    }
    s.surface = *created;
    const bool visible = s.visibility == Visibility::Shown;
    move_and_show(s, d, s.last_rect, visible);
    publish(s, visible);
    log::debug(kTarget, "gömülü yüzey tazelendi");
}

void SurfaceWindow::destroy_retired() {
    State& s = *state_;
    if (s.retired == None || x_display() == nullptr) return;
    const ::Window w = s.retired;
    // The slot is emptied first, so a repeated call finds None and returns.
    s.retired = None;
    destroy_window(w);
}

void SurfaceWindow::button_down() {
    Display* d = x_display();
    if (d != nullptr && state_->surface != None) take_focus(*state_, d);
}

bool SurfaceWindow::has_focus() const {
    return stream::has_focus(*state_);
}

void SurfaceWindow::give_focus_back() {
    stream::give_focus_back(*state_);
}

void SurfaceWindow::restore_focus() {
    State& s = *state_;
    Display* d = x_display();
    if (d == nullptr || s.surface == None || s.main == None) return;
    const ::Window focus = focused_window(d);
    if (focus == s.surface) return;
    // Focus is taken back only while the main window is in front and, by the check below, the
    // pointer is over the surface; otherwise it stays where the user put it.
    if (foreground_window(d) != s.main) return;
    ::Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, s.main, &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    // XQueryPointer names the direct child of the main window under the pointer, and the surface
    // is such a child.
    if (child != s.surface) return;
    const auto now = Clock::now();
    // Limits the log line to one per second; the focus itself is moved on each call that gets this
    // far.
    if (!s.last_focus_log || now - *s.last_focus_log >= std::chrono::seconds(1)) {
        s.last_focus_log = now;
        log::info(kTarget, "klavye odağı yüzeye geri alındı (odak şuradaydı: {})",
                  focus == None ? std::string("yok") : class_name(d, focus));
    }
    s.remembered_focus = focus;
    set_x_focus(s.surface);
}

// Returns true when the server shows at least 3 new key presses over 500 ms or more while no key
// event arrived, and at most once in 10 seconds. With polls that each find one new key at 0, 200
// and 600 ms, the count goes 1, 2, 3 and the third poll reports. Losing the focus drops the
// snapshot and the count.
bool SurfaceWindow::watch_unreceived_keys(bool has_focus) {
    State& s = *state_;
    MissingKeysWatch& w = s.watch;
    Display* d = x_display();
    if (!has_focus || d == nullptr) {
        w.snapshot.reset();
        w.since.reset();
        return false;
    }
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::bitset<256> now_down;
    for (std::size_t code = 8; code < 255; ++code) {
        // The keymap holds one bit per keycode: code 38 is bit 6 of byte 4.
        if (keys[code / 8] & (1 << (code % 8))) now_down.set(code);
    }
    std::uint32_t fresh = 0;
    // Keys already down at the first poll are not counted, since there is no snapshot to compare
    // with.
    if (w.snapshot) fresh = static_cast<std::uint32_t>((now_down & ~*w.snapshot).count());
    w.snapshot = now_down;
    const auto now = Clock::now();
    // An event that has arrived since the count began shows that keys do come through, so the
    // count starts over, or ends if no new key is down.
    if (!w.since || s.key_messages != w.counter_at_start) {
        if (fresh == 0) {
            w.since.reset();
            return false;
        }
        w.since = now;
        w.presses = fresh;
        w.counter_at_start = s.key_messages;
    } else {
        w.presses += fresh;
    }
    using namespace std::chrono_literals;
    if (w.presses >= 3 && now - *w.since >= 500ms &&
        (!w.last_report || now - *w.last_report >= 10s)) {
        w.last_report = now;
        // The next report needs a fresh count as well as the 10 seconds.
        w.since.reset();
        return true;
    }
    return false;
}

std::string SurfaceWindow::describe_focus() const {
    Display* d = x_display();
    if (d == nullptr) return "yok";
    const ::Window focus = focused_window(d);
    if (focus == None) return "yok";
    if (focus == state_->surface) return "yüzey";
    return class_name(d, focus);
}

std::string describe_foreground_window() {
    Display* d = x_display();
    if (d == nullptr) return "yok";
    const ::Window w = foreground_window(d);
    if (w == None) return "yok";
    std::string out = class_name(d, w);
    if (auto pid = window_pid(d, w)) {
        // Linux keeps the process's short name in this file. If it cannot be read, the class name
        // stands alone.
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && !name.empty()) out += " (" + utf8::decode_lossy(name) + ")";
    }
    return out;
}

void SurfaceWindow::replace_on_focus(const shell::App& app) {
    const auto rect = state_->replace_rect;
    // Placing again also maps and raises the window. The result is dropped; a failure here is not
    // reported.
    if (rect) (void)place(app, *rect, true);
}

std::optional<SurfacePlacement> SurfaceWindow::placement() const {
    std::lock_guard lock(state_->placement_mutex);
    return state_->placement;
}

void SurfaceWindow::set_placement(std::optional<SurfacePlacement> placement) {
    stream::set_placement(*state_, placement);
}

bool SurfaceWindow::watching_keys() const {
    // The snapshot exists only between a poll with focus and the next one without, so it doubles
    // as the flag.
    return state_->watch.snapshot.has_value();
}

std::uint32_t SurfaceWindow::key_messages() const {
    return state_->key_messages;
}

std::uint32_t SurfaceWindow::window_keys() const {
    return state_->window_keys;
}

void SurfaceWindow::retire() {
    State& s = *state_;
    // The filter goes first, so no event reaches the State while the windows are being destroyed.
    if (s.filter_installed) {
        gdk_window_remove_filter(nullptr, surface_filter, &s);
        s.filter_installed = false;
    }
    destroy_window(std::exchange(s.retired, None));
    destroy_window(std::exchange(s.surface, None));
    Display* d = x_display();
    if (s.invisible != None && d != nullptr) trapped([&] { XFreeCursor(d, s.invisible); });
    s.invisible = None;
    // This still calls the nudge if a placement was published, so whatever the nudge uses must be
    // alive until then.
    set_placement(std::nullopt);
}

}  // namespace pelsar::stream
