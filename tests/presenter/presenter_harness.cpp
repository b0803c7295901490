/*
 * Runs a test scenario against the presenter inside a real shell. The main loop stays on the
 * calling thread, and the scenario gets a driver thread once the shell is ready and its page has
 * painted. From there the scenario hands in pictures with publish, switches liveness with set_live
 * and reaches the main thread through on_main. The helpers at the end build on this: they bring a
 * scene to the point where input is captured, and send real X events through xdotool. Their ASSERT
 * checks return from the helper alone, so a caller that must stop has to check for a fatal
 * failure.
 */
#include "presenter_harness.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "context/app_context.h"
#include "media/presenter_waker.h"

// posix_spawnp takes the child's environment as an argument; passing this one lets the X tools see
// the same variables, DISPLAY included, as the test.
extern char** environ;

namespace pelsar::testing {

// One pointer shared by the fixtures derived from PresenterGuiTest: a suite's set-up fills it, its
// tear-down deletes and clears it.
XSession* PresenterGuiTest::session_ = nullptr;

// The test page's background (fixtures/surface-dist/surface.css).
constexpr Rgb kPageBackground{0x20, 0x30, 0x40};

// Takes the channels from 0xRRGGBB and ignores the top byte: 0x00203040 gives {32, 48, 64}.
Rgb rgb_of(std::uint32_t pixel) {
    return {static_cast<int>((pixel >> 16) & 255), static_cast<int>((pixel >> 8) & 255),
            static_cast<int>(pixel & 255)};
}

// Channels are compared one by one and the limit is inclusive: with tolerance 4, a red of 32
// accepts 28 to 36.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// Paints the bars into a packed RGB buffer, then lets libswscale convert that into a new AVFrame.
// `bars` must not be empty. Returns null when the frame's buffers cannot be allocated.
std::shared_ptr<const stream::DecodedFrame> colour_bars(std::uint32_t width, std::uint32_t height,
                                                        const std::vector<Rgb>& bars,
                                                        stream::PixelLayout layout,
                                                        std::int64_t frame_id) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Multiplying before dividing spreads the bars over the full width: with 3 bars on 320
            // pixels, x = 106 gives 318 / 320 = 0, x = 107 gives 1 and x = 319 gives 2.
            const Rgb& c = bars[x * bars.size() / width];
            std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.b);
        }
    }
    const bool nv12 = layout == stream::PixelLayout::Nv12;
    AVFrame* frame = av_frame_alloc();
    frame->format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    // The format and size must be set before this call, which derives the planes from them. The
    // library picks the alignment, so rows may be padded; the conversion therefore uses the
    // frame's own linesize.
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    SwsContext* sws = sws_getContext(frame->width, frame->height, AV_PIX_FMT_RGB24, frame->width,
                                     frame->height, static_cast<AVPixelFormat>(frame->format),
                                     SWS_POINT, nullptr, nullptr, nullptr);
    const std::uint8_t* src[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int src_lines[4] = {static_cast<int>(width * 3), 0, 0, 0};
    sws_scale(sws, src, src_lines, 0, frame->height, frame->data, frame->linesize);
    sws_freeContext(sws);
    // The frame is handed over here and not freed in this function, unlike on the failure path
    // above.
    return std::make_shared<stream::DecodedFrame>(frame, frame_id, layout);
}

// The picture goes in before the wake, so the step that the wake brings about can find it.
void PresenterScene::publish(std::shared_ptr<const stream::DecodedFrame> frame) {
    const stream::FrameOutlet outlet = presenter->frame_outlet();
    outlet.slot->publish(std::move(frame));
    if (outlet.waker) (void)stream::request_presenter_wake(*outlet.waker);
}

void PresenterScene::set_live(bool on) {
    if (on) {
        if (next_connection)
            slot->store(std::move(next_connection));
        else
            slot->store(std::make_unique<RecordingConnection>(sends));
    } else {
        // Emptying the slot ends liveness; clearing the latest frames as well keeps the ended
        // stream's last picture from being left for the next one.
        slot->take();
        presenter->latest_frames().clear();
    }
}

PresenterScene::PresenterScene() = default;
PresenterScene::~PresenterScene() = default;

void PresenterScene::run(const std::function<void(PresenterScene&)>& scenario,
                         unsigned deadline_s) {
    // SDL's context belongs to the first shell of the process for good; ctest runs every case in
    // a process of its own.
    static bool ran = false;
    if (ran) GTEST_SKIP() << "one presenter scene per process (run the cases through ctest)";
    // Set before the build, so a first run that fails also uses up the process's one scene.
    ran = true;
    shell::Builder builder;
    auto built = builder.build(context::build_app_context(surface_assets()));
    ASSERT_TRUE(built) << built.error();
    // on_main, app and window_origin read app_, so they can be used from the scenario but not
    // before run.
    app_ = *built;
    // The capture callback ignores its argument: `captures` counts both switching on and switching
    // off. It is atomic, and the hotkeys are locked, because the scenario reads them from the
    // driver thread.
    presenter->start(*app_, stream::PresenterStart{slot,
                                                   [this](const std::string& text) {
                                                       std::lock_guard lock(hotkeys_mutex);
                                                       hotkeys.push_back(text);
                                                   },
                                                   [this](bool) { ++captures; }, metrics, input,
                                                   rumble, host_cursor});
    // The timer owns this heap copy; its destroy callback deletes it when the source goes away.
    auto* copy = new shell::App(*app_);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, deadline_s,
        [](gpointer data) -> gboolean {
            ADD_FAILURE() << "scenario did not finish in time";
            static_cast<shell::App*>(data)->exit(99);
            return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<shell::App*>(data); });
    std::thread driver;
    const int code = app_->run([&](shell::App& app, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Exit) presenter->retire();
        if (e.kind != shell::RunEvent::Kind::Ready) return;
        // `app` is copied because the reference belongs to this callback; `scenario` can stay a
        // reference because run joins the driver before returning.
        driver = std::thread([this, app, &scenario] {
            // Let the page map and paint first: its background shows in the window's corner.
            const bool painted = wait_until(
                [&] {
                    const auto [x, y] = window_origin();
                    if (x < 0) return false;
                    const Screenshot corner = grab_screen(x + 4, y + 4, 1, 1);
                    return !corner.pixels.empty() &&
                           near(rgb_of(corner.pixels[0]), kPageBackground, 4);
                },
                30000);
            // A page that never paints skips the scenario, yet the loop is still asked to exit
            // with 0; the recorded failure is what fails the test.
            if (painted)
                scenario(*this);
            else
                ADD_FAILURE() << "the page never painted its background";
            app.exit(0);
        });
    });
    // There is no thread to join when the loop ended before Ready.
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
}

bool PresenterScene::wait_until(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so the condition is tested at least once even with ms = 0.
    return pred();
}

// Gives {-1, -1} while the window, its X id or its mapping is missing, so callers can poll it
// during start-up.
std::pair<int, int> PresenterScene::window_origin() {
    auto main = app_->get_window("main");
    if (!main) return {-1, -1};
    auto xid = main->x11_window();
    if (!xid) return {-1, -1};
    auto facts = inspect_window(*xid);
    if (!facts.mapped) return {-1, -1};
    return {facts.x, facts.y};
}

int PresenterScene::count_messages(const std::string& message) const {
    int n = 0;
    for (const auto& e : log.events())
        if (e.message == message) ++n;
    return n;
}

bool PresenterScene::has_message_prefix(const std::string& prefix) const {
    for (const auto& e : log.events())
        if (e.message.starts_with(prefix)) return true;
    return false;
}

bool set_key_auto_repeat(bool on) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XKeyboardControl control{};
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(d, KBAutoRepeatMode, &control);
    XKeyboardState state{};
    // This request waits for a reply, so the server has already handled the change sent before it
    // and `state` shows the outcome.
    XGetKeyboardControl(d, &state);
    XCloseDisplay(d);
    return (state.global_auto_repeat == AutoRepeatModeOn) == on;
}

// The grab belongs to this X connection, which therefore stays open until the destructor. ok_
// stays false without a display or when the server refuses the grab.
KeyboardThief::KeyboardThief() {
    Display* d = XOpenDisplay(nullptr);
    display_ = d;
    if (d == nullptr) return;
    ok_ = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime) == GrabSuccess;
    XSync(d, False);
}

KeyboardThief::~KeyboardThief() {
    auto* d = static_cast<Display*>(display_);
    if (d == nullptr) return;
    XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
}

// `status` receives the raw wait status, not the exit code: a program that exits with 1 gives 256.
// It is -1 when the program could not be started.
std::string run_tool(const std::vector<std::string>& argv, int* status) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed before reading, or the read loop would never see the
    // end of the output.
    close(pipefd[1]);
    std::string out;
    if (spawned == 0) {
        // Output is drained before waitpid: a child blocked on a full pipe would never exit.
        char buf[65536];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
        int st = 0;
        waitpid(pid, &st, 0);
        if (status) *status = st;
    } else if (status) {
        *status = -1;
    }
    close(pipefd[0]);
    return out;
}

}  // namespace pelsar::testing

namespace pelsar::testing {

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    int status = 0;
    run_tool(args, &status);
    // After the insert, args[1] is the xdotool command, such as mousemove, and names the failed
    // step.
    EXPECT_EQ(status, 0) << args[1];
}

void embedded_capture(PresenterScene& s) {
    auto placed =
        s.on_main([&] { return s.presenter->surface().place(s.app(), kInputRect, true); });
    ASSERT_TRUE(placed) << placed.error();
    s.set_live(true);
    s.publish(colour_bars(320, 180, {{90, 90, 90}}, stream::PixelLayout::I420));
    ASSERT_TRUE(PresenterScene::wait_until([&] { return s.presented() > 0; }));
    auto [wx, wy] = s.window_origin();
    // The offsets are half of 640×400, so the pointer lands on the surface's centre, 420,250 from
    // the window's corner.
    xdotool({"mousemove", std::to_string(wx + kInputRect.x + 320),
             std::to_string(wy + kInputRect.y + 200)});
    ASSERT_TRUE(PresenterScene::wait_until([&] { return s.captures.load() > 0; }));
}

std::uint64_t fullscreen_window() {
    for (auto xid : top_level_windows()) {
        auto f = inspect_window(xid);
        if (f.mapped && f.net_wm_name == "Pelsár" && f.width == 1280) return xid;
    }
    return 0;
}

void fullscreen_capture(PresenterScene& s) {
    s.set_live(true);
    s.presenter->set_fullscreen_state(true);
    s.publish(colour_bars(1280, 720, {{90, 90, 90}}, stream::PixelLayout::I420));
    ASSERT_TRUE(PresenterScene::wait_until([] { return fullscreen_window() != 0; }));
    const std::uint64_t xid = fullscreen_window();
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
    ASSERT_TRUE(
        PresenterScene::wait_until([&] { return s.has_message_prefix("giriş yakalama: true"); }));
    // SDL takes in the focus change later, on the presenter's thread, and then adds every key it
    // finds held as pressed: a key pressed before that would reach the host twice.
    ASSERT_TRUE(PresenterScene::wait_until([&] {
        return s.on_main([xid] {
            SDL_Window* focused = SDL_GetKeyboardFocus();
            SDL_SysWMinfo info;
            // SDL checks this version before filling `info`, so it must be set first. The
            // subsystem is then tested before the x11 member is read.
            SDL_VERSION(&info.version);
            return focused != nullptr && SDL_GetWindowWMInfo(focused, &info) == SDL_TRUE &&
                   info.subsystem == SDL_SYSWM_X11 && info.info.x11.window == xid;
        });
    }));
}

// The device keeps `this` as its user data, so the pad must outlive it. The fields start at -1,
// which tells a callback that never ran from a rumble of strength 0.
int VirtualPad::attach(PresenterScene& s) {
    return s.on_main([this] {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Pelsar test pad";
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 lo, Uint16 hi) {
            static_cast<VirtualPad*>(self)->low = lo;
            static_cast<VirtualPad*>(self)->high = hi;
            return 0;
        };
        desc.RumbleTriggers = [](void* self, Uint16 l, Uint16 r) {
            static_cast<VirtualPad*>(self)->left = l;
            static_cast<VirtualPad*>(self)->right = r;
            return 0;
        };
        return SDL_JoystickAttachVirtualEx(&desc);
    });
}

}  // namespace pelsar::testing
