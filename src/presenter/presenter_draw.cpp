// The presenter's drawing step: SDL set-up on first use, the surface (the fullscreen window or
// an SDL window around the embedded surface) opened and closed as the target changes, the
// newest picture uploaded and drawn letterboxed, the screenshot, the overlay and the present.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/log.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "presenter/overlay.h"
#include "presenter/presenter.h"
#include "presenter/presenter_input.h"
#include "presenter/sdl_handles.h"
#include "presenter_internal.h"
#include "screenshot.h"

namespace pelsar::stream {
namespace {

using Clock = std::chrono::steady_clock;
// Shared by this step's log calls, which go out under the same target.
constexpr std::string_view kTarget = "stream.presenter";
// What SDL's own connection must select on the embedded window: it is the one client that gets
// its button presses, and without its own selection the wrapped window delivers SDL no keys.
constexpr long kEmbeddedEvents = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                 ButtonReleaseMask | PointerMotionMask | FocusChangeMask |
                                 EnterWindowMask | LeaveWindowMask | StructureNotifyMask;

// The picture texture with the size and layout it was made for. draw_frame compares these with the
// next picture to decide whether the texture can be reused.
struct Texture {
    SdlTexture texture;
    std::uint32_t width = 0, height = 0;
    PixelLayout layout = PixelLayout::I420;
    // Drops the handle alone. The size and layout keep their old values, so a reader must test the
    // texture for null before relying on them.
    void reset() { texture.reset(); }
};

// The uploaded overlay bitmap, tagged with the overlay generation it came from, so that an
// unchanged overlay is uploaded once and then just copied.
struct OverlayTexture {
    SdlTexture texture;
    std::uint64_t generation = 0;
    std::uint32_t width = 0, height = 0;
    // The generation whose upload failed. It survives reset(), so a bad bitmap is logged once and
    // not tried again until a new generation arrives.
    std::optional<std::uint64_t> failed_generation;
    void reset() { texture.reset(); }
};

// Its members go in reverse order: the input first, the textures before their renderer and the
// renderer before its window.
struct Surface {
    // Also the last placement handed to the input, so presenter_tick can tell a mere resize from a
    // different window.
    std::optional<SurfacePlacement> embedded;  // none: fullscreen
    SdlWindow window;
    SdlRenderer renderer;
    Texture video;
    // The published number of the last picture uploaded. draw_frame compares it with the newest
    // one to skip a picture that is already on screen.
    std::uint64_t last_drawn = 0;
    OverlayTexture overlay;
    // With idle_generation, this says that the black idle frame is already shown for that overlay
    // generation, which spares a present per tick.
    bool idle_drawn = false;
    std::uint64_t idle_generation = 0;
    // Taken from the service when the surface opens and kept until it closes, so the metrics used
    // by draw_frame stay the same ones throughout.
    PresenterStart registry;
    std::unique_ptr<SurfaceInput> input;
    // Starts true. A surface opened without a live stream therefore sees a change on its first
    // tick and takes the branch that draws the black idle frame.
    bool last_live = true;
    // Starts false to match a renderer created without the vsync flag. presenter_tick then calls
    // SDL only when the wanted value differs.
    bool vsync_applied = false;
    // Where the last picture was drawn, in renderer output pixels. None if no picture has been
    // drawn or no letterbox could be computed; take_screenshot then reads the whole output.
    std::optional<PictureRect> picture_rect;

    bool fullscreen() const { return !embedded.has_value(); }
};

}  // namespace

// What lasts from one tick to the next: whether SDL is up, the open surface if there is one, and
// the time of the last failed embedded opening.
struct Presenter {
    explicit Presenter(PresenterService& owner) : service(owner) {}
    PresenterService& service;
    bool ready = false;
    std::optional<Surface> surface;
    // Starts the 500 ms pause in open_surface. It is set on an embedded failure and cleared by the
    // next successful opening of either kind.
    std::optional<Clock::time_point> last_embedded_failure;
};

namespace {

// Text for the log, for example "Embedded (0x2a00007, 800x600)" for window id 0x2a00007.
std::string describe(const std::optional<SurfacePlacement>& embedded) {
    if (!embedded) return "Fullscreen";
    return fmt::format("Embedded ({:#x}, {}x{})", embedded->window, embedded->width,
                       embedded->height);
}

// Sets the hints before SDL_Init, because SDL reads some of them while it starts. On failure
// presenter_tick leaves ready false, so a later tick with a target tries again.
bool init_sdl() {
    SDL_SetHint(SDL_HINT_ALLOW_ALT_TAB_WHILE_GRABBED, "0");
    // Lets SDL prepare a window it did not create for OpenGL, which an OpenGL renderer on the
    // embedded window depends on.
    SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    // The program handles SIGTERM and SIGINT on its own main loop.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Buttons are reported by position instead of by the printed label, so the same physical place
    // gives the same button on pads with swapped A and B.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_Init(0) != 0 ||
        SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
        log::warn(kTarget, "SDL kurulamadı: {}", SDL_GetError());
        return false;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    log::info(kTarget, "SDL sunucusu hazır (sürücü: {})", driver ? driver : "?");
    return true;
}

// SDL_DestroyRenderer also frees the textures made from it. A texture handle reset after the
// renderer would destroy an object that is already gone.
void destroy_surface_objects(Surface& s) {
    s.video.reset();
    s.overlay.reset();
    s.renderer.reset();
    s.window.reset();
}

// Opens a borderless window on the anchor's display, sized to it. The fullscreen state itself is
// requested later, by open_surface, once a black frame has been presented.
tl::expected<SdlWindow, std::string> open_fullscreen_window(const PresenterService& service) {
    // -1 means no display is known: there is no anchor, or its point gave no valid index. The size
    // is then taken from display 0 and the position is left to the window system.
    int display = -1;
    if (auto anchor = service.fullscreen_anchor()) {
        const SDL_Point point{anchor->x, anchor->y};
        const int found = SDL_GetPointDisplayIndex(&point);
        if (found >= 0 && found < SDL_GetNumVideoDisplays()) display = found;
    }
    SDL_Rect bounds{0, 0, 1920, 1080};
    const int probe = display >= 0 ? display : 0;
    // Tries the usable area first, then the full display area. Only when both calls fail, or there
    // are no displays, does the 1920x1080 default apply.
    if (SDL_GetNumVideoDisplays() > 0 && SDL_GetDisplayUsableBounds(probe, &bounds) != 0 &&
        SDL_GetDisplayBounds(probe, &bounds) != 0) {
        bounds = {0, 0, 1920, 1080};
    }
    const int pos = display >= 0 ? static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display))
                                 : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
    SdlWindow w(SDL_CreateWindow("Pelsár", pos, pos, bounds.w, bounds.h, SDL_WINDOW_BORDERLESS));
    if (!w) return tl::unexpected(std::string(SDL_GetError()));
    const char* name = display >= 0 ? SDL_GetDisplayName(display) : nullptr;
    const char* driver = SDL_GetCurrentVideoDriver();
    log::info(kTarget, "tam ekran penceresi açıldı ({}x{}, ekran: {}, sürücü: {})", bounds.w,
              bounds.h, name ? name : "belirtilmedi", driver ? driver : "?");
    return w;
}

// Wraps the X11 window named by the placement in an SDL window. The window must already exist,
// since SDL_CreateWindowFrom creates none of its own.
tl::expected<SdlWindow, std::string> open_embedded_window(const SurfacePlacement& placement) {
    SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    SdlWindow w(SDL_CreateWindowFrom(reinterpret_cast<void*>(placement.window)));
    if (!w) return tl::unexpected(std::string(SDL_GetError()));
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo checks the version the caller was built with, so it must be filled in
    // before the call.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w.get(), &info) && info.subsystem == SDL_SYSWM_X11) {
        // XSelectInput replaces this client's whole event mask on the window instead of adding to
        // it, so the mask has to name every kind of event wanted here.
        XSelectInput(info.info.x11.display, info.info.x11.window, kEmbeddedEvents);
        // Xlib buffers requests. The flush sends the new selection now, not whenever the buffer
        // next happens to be written out.
        XFlush(info.info.x11.display);
    }
    log::info(kTarget, "gömülü yüzey açıldı ({}x{}, {})", placement.width, placement.height,
              "X11 alt penceresi");
    return w;
}

// The draw colour is renderer state that other drawing may have changed, so it is set before the
// clear.
void present_black(SDL_Renderer* r) {
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    SDL_RenderPresent(r);
}

// Opens the window, then the renderer, then the input, and stores them in p.surface only when
// complete. The target must hold a value, because it is dereferenced at once; presenter_tick
// checks that first.
bool open_surface(Presenter& p, const std::optional<SurfaceTarget>& target) {
    const auto* embedded = std::get_if<EmbeddedTarget>(&*target);
    // Spaces out retries on an embedded window. After a failure at 0 ms, a tick at 200 ms returns
    // false without a log line, and one at 500 ms tries again.
    if (embedded && p.last_embedded_failure &&
        Clock::now() - *p.last_embedded_failure < std::chrono::milliseconds(500))
        return false;
    std::optional<SurfacePlacement> kind;
    if (embedded) kind = embedded->placement;

    // Common failure path. An embedded failure starts the retry pause and refreshes the surface; a
    // fullscreen failure turns the fullscreen state off instead.
    auto fail = [&](const std::string& error) {
        log::warn(kTarget, "yüzey açılamadı ({}): {}", describe(kind), error);
        if (embedded) {
            p.last_embedded_failure = Clock::now();
            p.service.surface().refresh();
        } else {
            p.service.set_fullscreen_state(false);
        }
        return false;
    };
    std::optional<PresenterStart> registry = p.service.registry_copy();
    if (!registry) return fail("sunucu ayarlanmadı");

    auto window =
        embedded ? open_embedded_window(embedded->placement) : open_fullscreen_window(p.service);
    if (!window) return fail(window.error());

    const auto started = Clock::now();
    // Index -1 takes the first driver that fits the flags. Flags of 0 ask for no vsync, which
    // presenter_tick switches on later if it is wanted.
    SdlRenderer renderer(SDL_CreateRenderer(window->get(), -1, 0));
    if (!renderer) {
        // The text is copied before the window is destroyed, as SDL calls made during the teardown
        // could replace the current error.
        const std::string error = SDL_GetError();
        window->reset();
        return fail("çizici kurulamadı: " + error);
    }
    SDL_RendererInfo info{};
    const char* name = SDL_GetRendererInfo(renderer.get(), &info) == 0 ? info.name : "?";
    log::info(
        kTarget, "çizici: {} ({} ms)", name,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    // Puts a defined black frame on the window before the first picture, and before the switch to
    // fullscreen is requested.
    present_black(renderer.get());
    // A refusal is only logged. SurfaceInput::focus_step asks once more when the window first has
    // focus without being fullscreen.
    if (!embedded && SDL_SetWindowFullscreen(window->get(), SDL_WINDOW_FULLSCREEN_DESKTOP) != 0)
        log::warn(kTarget, "tam ekran istenemedi: {}", SDL_GetError());
    // Takes and discards rumble requests queued before this surface opened, so that they are not
    // played late.
    if (registry->rumble) (void)registry->rumble->take();

    Surface s;
    s.embedded = kind;
    s.window = std::move(*window);
    s.renderer = std::move(renderer);
    s.registry = std::move(*registry);
    // Built from s.registry because *registry has just been moved from. The placement size is the
    // first picture area for embedded input; fullscreen passes zeros, which the constructor does
    // not use.
    s.input = std::make_unique<SurfaceInput>(p.service, s.registry, !embedded,
                                             embedded ? embedded->placement.width : 0,
                                             embedded ? embedded->placement.height : 0);
    // The fullscreen cursor is handled by focus_step, so only the embedded case hides it here.
    // SurfaceInput::close shows it again in both.
    if (embedded) SDL_ShowCursor(SDL_DISABLE);
    p.surface = std::move(s);
    p.last_embedded_failure.reset();
    return true;
}

// Closes the surface when the target has gone or changed. p.surface must hold a value. The input
// is closed first, while the window whose grabs it releases still exists.
void close_surface(Presenter& p) {
    Surface& s = *p.surface;
    s.input->close(s.window.get());
    s.video.reset();
    s.overlay.reset();
    if (s.fullscreen()) {
        // Makes the window transparent at once where opacity is supported. Elsewhere the black
        // frame that follows is the last thing shown, instead of the final picture.
        const bool clear = SDL_SetWindowOpacity(s.window.get(), 0.0f) == 0;
        present_black(s.renderer.get());
        log::debug(kTarget, "kapanış karesi {}", clear ? "saydam" : "siyah");
    }
    log::info(kTarget, "yüzey kapandı ({})", describe(s.embedded));
    // Remembered here because s refers into p.surface, which is gone after the reset below.
    const bool was_embedded = !s.fullscreen();
    s.input.reset();
    destroy_surface_objects(s);
    p.surface.reset();
    if (was_embedded) {
        p.service.surface().refresh();
    } else {
        p.service.surface().hide();
    }
}

// Uploads the overlay if its generation is new, then copies it onto the current frame. It does not
// present; the caller does that once the frame is complete.
void draw_overlay(const PresenterService& service, Surface& s) {
    // Plain names: clang 14 does not let a lambda capture a structured binding.
    const auto current = service.overlay().current();
    const std::uint64_t generation = current.first;
    const auto& overlay = current.second;
    if (!overlay) {
        s.overlay.reset();
        return;
    }
    if (s.overlay.texture == nullptr || s.overlay.generation != generation) {
        s.overlay.reset();
        // This bitmap has already failed and been logged, so nothing is drawn until the generation
        // changes.
        if (s.overlay.failed_generation == generation) return;
        // An empty bitmap is skipped without being marked as failed, so nothing is logged for it.
        if (overlay->width == 0 || overlay->height == 0) return;
        auto failed = [&](std::string_view what, const std::string& error) {
            log::warn(kTarget, "{}{}", what, error);
            s.overlay.failed_generation = generation;
        };
        // SDL_UpdateTexture reads width * 4 bytes for each of height rows. A 200x50 overlay takes
        // 40000 bytes, and a shorter buffer would be read past its end.
        if (overlay_byte_length(overlay->width, overlay->height) !=
            std::uint64_t{overlay->rgba.size()}) {
            failed("ipucu bitmap'i ölçüsüyle uyuşmuyor", "");
            return;
        }
        if (overlay->width > 16384 || overlay->height > 16384) {
            failed("ipucu dokusu kurulamadı: ", "ölçü çok büyük");
            return;
        }
        // On a little-endian machine ABGR8888 lies in memory as R, G, B, A, the byte order of the
        // rgba buffer, so no conversion is needed.
        SdlTexture t(SDL_CreateTexture(s.renderer.get(), SDL_PIXELFORMAT_ABGR8888,
                                       SDL_TEXTUREACCESS_STATIC, static_cast<int>(overlay->width),
                                       static_cast<int>(overlay->height)));
        if (!t) {
            failed("ipucu dokusu kurulamadı: ", SDL_GetError());
            return;
        }
        if (SDL_UpdateTexture(t.get(), nullptr, overlay->rgba.data(),
                              static_cast<int>(overlay->width * 4)) != 0) {
            failed("ipucu dokusu yazılamadı: ", SDL_GetError());
            return;
        }
        // With blending, transparent parts of the bitmap let the picture below show through.
        SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_BLEND);
        s.overlay.texture = std::move(t);
        s.overlay.generation = generation;
        s.overlay.width = overlay->width;
        s.overlay.height = overlay->height;
    }
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(s.renderer.get(), &ow, &oh);
    // Centred, 3% down from the top. On a 1920x1080 output a 400 pixel wide overlay lands at x =
    // (1920 - 400) / 2 = 760 and y = trunc(32.4) = 32. One wider than the output gets a negative x
    // and is cut on both sides.
    const SDL_Rect at{(ow - static_cast<int>(s.overlay.width)) / 2,
                      static_cast<int>(std::trunc(oh * 0.03)), static_cast<int>(s.overlay.width),
                      static_cast<int>(s.overlay.height)};
    SDL_RenderCopy(s.renderer.get(), s.overlay.texture.get(), nullptr, &at);
}

// Draws the black waiting frame with the overlay on it, but only when it has not been drawn yet or
// the overlay generation has changed. Other ticks return without presenting.
void redraw_idle_surface(const PresenterService& service, Surface& s) {
    const auto generation = service.overlay().current().first;
    if (s.idle_drawn && s.idle_generation == generation) return;
    s.idle_drawn = true;
    s.idle_generation = generation;
    SDL_SetRenderDrawColor(s.renderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(s.renderer.get());
    draw_overlay(service, s);
    SDL_RenderPresent(s.renderer.get());
}

// Copies the drawn picture to the clipboard. It has to run before SDL_RenderPresent, after which
// the content of the back buffer is no longer defined.
void take_screenshot(Surface& s) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(s.window.get(), &info)) {
        log::warn(kTarget, "ekran görüntüsü alınamadı: pencere tutamacı yok");
        return;
    }
    SDL_Rect rect{};
    // Reading just the picture's rectangle leaves the black bars out of the image.
    if (s.picture_rect) {
        rect = {static_cast<int>(s.picture_rect->x), static_cast<int>(s.picture_rect->y),
                static_cast<int>(s.picture_rect->width), static_cast<int>(s.picture_rect->height)};
    } else {
        SDL_GetRendererOutputSize(s.renderer.get(), &rect.w, &rect.h);
    }
    // The lambda gathers the possible failures into one result, so success and failure are each
    // logged in one place.
    auto result = [&]() -> tl::expected<void, std::string> {
        if (rect.w <= 0 || rect.h <= 0) return tl::unexpected(std::string("kare boş"));
        // Four bytes per pixel without padding: 1280x720 gives a pitch of 5120 and a buffer of
        // 3686400 bytes.
        const std::size_t pitch = static_cast<std::size_t>(rect.w) * 4;
        std::vector<std::uint8_t> pixels(pitch * static_cast<std::size_t>(rect.h));
        // On a little-endian machine ARGB8888 lies in memory as B, G, R, A, the order a 32-bit DIB
        // uses.
        if (SDL_RenderReadPixels(s.renderer.get(), &rect, SDL_PIXELFORMAT_ARGB8888, pixels.data(),
                                 static_cast<int>(pitch)) != 0)
            return tl::unexpected(fmt::format("kare okunamadı: {}", SDL_GetError()));
        auto dib = screenshot_dib(static_cast<std::uint32_t>(rect.w),
                                  static_cast<std::uint32_t>(rect.h), pitch, pixels);
        if (!dib) return tl::unexpected(std::string("kare boş"));
        return copy_dib_to_clipboard(*dib);
    }();
    if (result) {
        log::info(kTarget, "ekran görüntüsü panoya alındı ({}x{})", rect.w, rect.h);
    } else {
        log::warn(kTarget, "ekran görüntüsü alınamadı: {}", result.error());
    }
}

// Draws the newest picture when there is one not yet drawn.
void draw_frame(PresenterService& service, Surface& s) {
    const LatestFrame latest = service.latest_frames().read();
    if (!latest.frame) return;
    // The same picture is not drawn twice unless its texture was dropped. Nothing is presented
    // here either, so an overlay change or a screenshot request is picked up with the next
    // picture.
    if (latest.published == s.last_drawn && s.video.texture != nullptr) return;
    const auto began = std::chrono::steady_clock::now();  // only when there is a picture to draw
    const DecodedFrame& pic = *latest.frame;
    const FrameSize size = pic.dimensions();
    // Rejects empty and oversized pictures before a texture is requested. last_drawn stays as it
    // was, so the picture counts as undrawn.
    if (size.width == 0 || size.height == 0 || size.width > 16384 || size.height > 16384) return;

    // The texture is kept while size and layout match. A stream going from 1280x720 to 1920x1080,
    // or from I420 to NV12, gets a new one.
    if (s.video.texture == nullptr || s.video.width != size.width ||
        s.video.height != size.height || s.video.layout != pic.pixel_layout()) {
        const bool nv12 = pic.pixel_layout() == PixelLayout::Nv12;
        // Created beside the old texture, which is replaced only on success. After a failure
        // last_drawn is unchanged, so the next tick tries again.
        SdlTexture t(SDL_CreateTexture(s.renderer.get(),
                                       nv12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV,
                                       SDL_TEXTUREACCESS_STREAMING, static_cast<int>(size.width),
                                       static_cast<int>(size.height)));
        if (!t) {
            log::warn(kTarget, "doku kurulamadı: {}", SDL_GetError());
            return;
        }
        s.video.reset();
        s.video.texture = std::move(t);
        s.video.width = size.width;
        s.video.height = size.height;
        s.video.layout = pic.pixel_layout();
        log::debug(kTarget, "doku kuruldu: {}x{} {}", size.width, size.height,
                   debug_text(pic.pixel_layout()));
        // The relative mouse scale depends on the picture size, so a new size means computing it
        // again. Without focus this can wait, as focus_step does it when focus arrives.
        if (s.input->focused())
            s.input->apply_relative_mouse_settings(s.renderer.get(), size.width, size.height);
    }
    // Stays -1 when a needed plane is missing, which the check below then treats like a failed
    // upload.
    int uploaded = -1;
    const auto y = pic.plane(0), u = pic.plane(1), v = pic.plane(2);
    if (pic.pixel_layout() == PixelLayout::I420) {
        if (y && u && v)
            uploaded = SDL_UpdateYUVTexture(s.video.texture.get(), nullptr, y->data, y->stride,
                                            u->data, u->stride, v->data, v->stride);
    } else if (y && u) {
        // NV12 has two planes: Y, then U and V interleaved. Plane 1 is therefore passed as the
        // combined one and plane 2 is not needed.
        uploaded = SDL_UpdateNVTexture(s.video.texture.get(), nullptr, y->data, y->stride, u->data,
                                       u->stride);
    }
    // Returns before last_drawn moves on and before the clear, so the shown frame stays and the
    // same picture is tried again next tick.
    if (uploaded != 0) return;
    s.last_drawn = latest.published;

    SDL_SetRenderDrawColor(s.renderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(s.renderer.get());
    int ow = 0, oh = 0;
    std::optional<PictureRect> rect;
    if (SDL_GetRendererOutputSize(s.renderer.get(), &ow, &oh) == 0)
        rect = letterbox(ow, oh, s.video.width, s.video.height);
    s.picture_rect = rect;
    if (rect) {
        const SDL_Rect dst{static_cast<int>(rect->x), static_cast<int>(rect->y),
                           static_cast<int>(rect->width), static_cast<int>(rect->height)};
        SDL_RenderCopy(s.renderer.get(), s.video.texture.get(), nullptr, &dst);
    } else {
        // Without a usable output size the picture is stretched over the whole target.
        // picture_rect is empty then.
        SDL_RenderCopy(s.renderer.get(), s.video.texture.get(), nullptr, nullptr);
    }
    InputCapture& capture = s.input->capture();
    capture.set_video_size(s.video.width, s.video.height);
    if (!s.fullscreen()) {
        // Uses the window size, not the renderer output size used for drawing, because SDL reports
        // mouse positions in window coordinates and the two can differ.
        int ww = 0, wh = 0;
        SDL_GetWindowSize(s.window.get(), &ww, &wh);
        if (auto shown = letterbox(ww, wh, s.video.width, s.video.height))
            capture.set_picture(
                static_cast<float>(shown->x), static_cast<float>(shown->y),
                static_cast<std::int32_t>(std::min<std::uint32_t>(shown->width, 32767)),
                static_cast<std::int32_t>(std::min<std::uint32_t>(shown->height, 32767)));
    }
    // Taken after the picture is drawn and before the overlay, so the overlay is not in the image.
    if (service.take_screenshot_request()) take_screenshot(s);
    // Fullscreen shows whichever overlay is current. An embedded surface shows only one marked
    // windowed.
    if (s.fullscreen()) {
        draw_overlay(service, s);
    } else if (auto overlay = service.overlay().current().second; overlay && overlay->windowed) {
        draw_overlay(service, s);
    }
    SDL_RenderPresent(s.renderer.get());
    service.count_presented_frame();
    // The span from began to now covers the upload, the drawing and the present, including time
    // the present spends waiting for vsync.
    if (s.registry.metrics)
        s.registry.metrics->metrics_frame_presented(static_cast<std::uint64_t>(pic.frame_id()),
                                                    std::chrono::steady_clock::now(), began);
}

// Empties SDL's queue in batches of 64: 150 events come as 64, 64 and 22, and the next empty read
// ends the loop. The caller must hand the result to free_events, since drop events own a string.
std::vector<SDL_Event> take_events() {
    std::vector<SDL_Event> events;
    // SDL_PeepEvents does not collect new events from the system by itself, so the pump has to
    // come first.
    SDL_PumpEvents();
    SDL_Event batch[64];
    for (;;) {
        const int n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        if (n <= 0) break;
        events.insert(events.end(), batch, batch + n);
    }
    return events;
}

// The text of file and text drop events is allocated by SDL and must be freed by the receiver.
// Clearing the list keeps those pointers from being freed twice.
void free_events(std::vector<SDL_Event>& events) {
    for (SDL_Event& e : events) {
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
    }
    events.clear();
}

}  // namespace

// Creates the state only. SDL starts and a window opens later, in the first presenter_tick that
// has a target.
std::unique_ptr<Presenter, PresenterService::DrawingDrop> make_drawing(PresenterService& service) {
    return std::unique_ptr<Presenter, PresenterService::DrawingDrop>(new Presenter(service));
}

void PresenterService::DrawingDrop::operator()(Presenter* drawing) const {
    // A surface close_drawing did not close stays to the end of the process: off the main thread,
    // or with its display gone, its SDL objects cannot be destroyed safely.
    if (drawing->surface) {
        // release() gives up each handle without destroying what it points to, so the delete below
        // runs the Surface destructor over empty handles.
        Surface& s = *drawing->surface;
        (void)s.input.release();
        (void)s.video.texture.release();
        (void)s.overlay.texture.release();
        (void)s.renderer.release();
        (void)s.window.release();
    }
    delete drawing;
}

// Ends the drawing without the closing black frame and without telling the service's surface,
// unlike close_surface. Afterwards DrawingDrop finds no surface and simply deletes.
void close_drawing(Presenter& p) {
    if (!p.surface) return;
    Surface& s = *p.surface;
    s.input->close(s.window.get());
    s.input.reset();
    destroy_surface_objects(s);
    p.surface.reset();
}

// Fits a w x h picture into ow x oh with its proportions kept. 1024x768 in 1920x1080 gives ratios
// 1.875 and 1.40625; the smaller makes it 1440x1080, at x = (1920 - 1440) / 2 = 240 and y = 0.
// Empty sizes give none.
std::optional<PictureRect> letterbox(std::int64_t ow, std::int64_t oh, std::uint32_t w,
                                     std::uint32_t h) {
    if (ow <= 0 || oh <= 0 || w == 0 || h == 0) return std::nullopt;
    const double sx = static_cast<double>(ow) / w;
    const double sy = static_cast<double>(oh) / h;
    const double scale = sy < sx ? sy : sx;
    // A side is at least 1 pixel: a 4000x1 picture in an 800 wide output scales by 0.2, and its
    // height of 0.2 would otherwise round to 0.
    auto side = [&](double v) {
        const double r = std::round(v * scale);
        const double capped = std::clamp(r, 0.0, 4294967295.0);
        return static_cast<std::uint32_t>(std::clamp(capped, 1.0, 1073741823.0));
    };
    const std::uint32_t dw = side(w);
    const std::uint32_t dh = side(h);
    // The smaller ratio keeps both sides within the output, so the difference is not negative.
    // Halving rounds down: a gap of 101 leaves 50 before the picture and 51 after it.
    auto offset = [](std::int64_t out, std::uint32_t d) {
        const std::uint64_t diff = static_cast<std::uint64_t>(out) - d;  // wraps like the original
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>((diff & 0xFFFFFFFFu) / 2, 1073741823u));
    };
    return PictureRect{offset(ow, dw), offset(oh, dh), dw, dh};
}

// One step of the presenter: bring the surface in line with the target, handle events and
// settings, draw, then follow focus and hotkeys. The second value returned tells whether a surface
// is open at the end.
StepOutcome presenter_tick(Presenter& p, const std::optional<SurfaceTarget>& target, bool live) {
    PresenterService& service = p.service;
    if (!p.ready) {
        // Without a target SDL is not started at all.
        if (!target) return {};
        if (!init_sdl()) {
            service.set_fullscreen_state(false);
            return {};
        }
        p.ready = true;
    }
    if (p.surface) {
        Surface& s = *p.surface;
        const auto* embedded = target ? std::get_if<EmbeddedTarget>(&*target) : nullptr;
        // A fullscreen surface stays while the target is not embedded; an embedded one stays while
        // the window id is the same. A change of size alone does not close it.
        const bool keep =
            target && (s.fullscreen() ? embedded == nullptr
                                      : embedded != nullptr &&
                                            embedded->placement.window == s.embedded->window);
        if (!keep) {
            // The step ends after closing. A switch from embedded to fullscreen thus takes two
            // ticks, one to close and one to open.
            close_surface(p);
            return {true, p.surface.has_value()};
        }
        if (embedded && embedded->placement != *s.embedded) {
            s.embedded = embedded->placement;
            // The whole new area counts as the picture for now. The next drawn picture replaces it
            // with the letterboxed rectangle.
            s.input->capture().set_picture(0, 0, s.embedded->width, s.embedded->height);
            log::debug(kTarget, "gömülü yüzey {}x{}", s.embedded->width, s.embedded->height);
        }
    } else if (target) {
        if (!open_surface(p, target)) return {true, p.surface.has_value()};
    }
    std::vector<SDL_Event> events = take_events();
    // Events are taken and passed on even with no surface, so the SDL queue does not fill up while
    // waiting for a target.
    if (!p.surface) {
        service.pass_step_events(events, false);
        free_events(events);
        return {true, false};
    }
    Surface& s = *p.surface;
    s.input->handle_events(s.window.get(), events);
    s.input->apply_settings();

    if (service.vsync_wanted() != s.vsync_applied) {
        // Recorded before the call, so a refused change is logged once and not tried again on the
        // following ticks.
        s.vsync_applied = service.vsync_wanted();
        if (SDL_RenderSetVSync(s.renderer.get(), s.vsync_applied ? 1 : 0) != 0) {
            log::warn(kTarget, "dikey eşitleme uygulanamadı: {}", SDL_GetError());
        } else {
            log::info(kTarget, "dikey eşitleme: {}", s.vsync_applied ? "açık" : "kapalı");
        }
    }
    s.input->apply_rumble();

    // A change of live is handled once. A returning stream keeps the window and renderer, so only
    // the textures have to be built again.
    if (live != s.last_live) {
        s.last_live = live;
        if (live) {
            log::info(kTarget, "tutulan yüzeye yeni yayın geldi");
            s.input->new_stream();
            draw_frame(service, s);
        } else {
            // Dropping the texture makes draw_frame draw the next picture even if its number
            // equals last_drawn. Clearing idle_drawn forces the black frame out now.
            s.video.reset();
            s.overlay.reset();
            s.idle_drawn = false;
            redraw_idle_surface(service, s);
            log::info(kTarget, "yayın gitti: yüzey siyah bekliyor");
        }
    } else if (live) {
        draw_frame(service, s);
    } else {
        redraw_idle_surface(service, s);
    }
    // Runs after drawing, so a picture size learnt in this tick already counts when focus is
    // gained and the mouse scale is computed.
    s.input->focus_step(s.window.get(), s.renderer.get(), s.video.width, s.video.height);
    s.input->hotkey_requests();
    // The events must still be intact here: free_events releases the strings of drop events and
    // empties the list.
    service.pass_step_events(events, s.input->capture().capture_active());
    free_events(events);
    return {true, true};
}

}  // namespace pelsar::stream
