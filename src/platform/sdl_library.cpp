// SDL is opened when the program first calls it, which is for a stream, not with the program:
// the sign-in screen and the catalogue draw nothing with it, and opened at exec it and the sound
// libraries it brings (PulseAudio, libsndfile and its codecs) made every start slower. Each
// function the rooms call is defined here under its own name and hands on to SDL's. Hidden (SDL's
// headers take their declarations' visibility from DECLSPEC), so that the program, which exports
// its symbols, never answers SDL's own calls with these.
#define DECLSPEC __attribute__((visibility("hidden")))
#include <SDL.h>
#include <SDL_syswm.h>

#include "base/lazy_library.h"

namespace {

// SDL 2 keeps one interface under this name.
void* sdl() {
    // A function-local static, so the library is opened by the first call that gets here and not
    // while the program starts. The language runs the initialiser once even when several threads
    // arrive together: the others wait for it and then use the same handle. The name is the one
    // the SDL 2 runtime library is installed under, not the plain libSDL2.so that development
    // packages add for linking, so a machine needs only the runtime package. The second argument
    // is the message for a library that could not be opened.
    static void* const handle =
        pelsar::lazy_library::open("libSDL2-2.0.so.0", "SDL kitaplığı açılamadı");
    // Nothing in this code closes the handle. That has to stay so: every forward below keeps the
    // address of its SDL function in a static of its own, and those addresses would dangle if the
    // library were unloaded while the program could still call one of them.
    return handle;
}

// Turns a function's name into its address in SDL. Since sdl() is evaluated for the argument, the
// first lookup also opens the library, whichever function it is for: a program that began with
// SDL_GetError would load SDL just as SDL_Init does. The forwards call the address without testing
// it, so this must hand back a usable one whenever it returns.
void* find(const char* name) {
    // `name` comes from the macro's #name, so it is spelled exactly as the function in SDL's
    // header, and SDL's C functions are exported under those plain names. The last argument is the
    // message for a function the opened library lacks, as an older SDL 2 may.
    return pelsar::lazy_library::find(sdl(), name, "SDL kitaplığında işlev yok");
}

using pelsar::lazy_library::ReturnOf;

}  // namespace

// A definition whose parameters differ from SDL's declaration does not compile (two C functions
// of one name), so each matches SDL's own.
#define PELSAR_SDL_FORWARD(name, params, args)                                   \
    extern "C" ReturnOf<decltype(name)>::type name params {                      \
        static const auto real = reinterpret_cast<decltype(&name)>(find(#name)); \
        return real args;                                                        \
    }

// Each line below becomes one C function. This one defines void SDL_ClearError(void): its first
// call finds "SDL_ClearError" and keeps the address in `real`, and later calls go straight through
// `real`. The second argument is the parameter list with types, the third the same names bare and
// in the same order; the parentheses keep their commas from splitting the macro's arguments. The
// compiler checks the types against SDL's header, but two swapped arguments of one type, such as w
// and h, would compile. Functions with "..." cannot be added this way, because their extra
// arguments cannot be handed on.
PELSAR_SDL_FORWARD(SDL_ClearError, (void), ())
PELSAR_SDL_FORWARD(SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
PELSAR_SDL_FORWARD(SDL_CreateRenderer, (SDL_Window * window, int index, Uint32 flags),
                   (window, index, flags))
PELSAR_SDL_FORWARD(SDL_CreateTexture,
                   (SDL_Renderer * renderer, Uint32 format, int access, int w, int h),
                   (renderer, format, access, w, h))
PELSAR_SDL_FORWARD(SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags),
                   (title, x, y, w, h, flags))
PELSAR_SDL_FORWARD(SDL_CreateWindowFrom, (const void* data), (data))
PELSAR_SDL_FORWARD(SDL_DestroyRenderer, (SDL_Renderer * renderer), (renderer))
PELSAR_SDL_FORWARD(SDL_DestroyTexture, (SDL_Texture * texture), (texture))
PELSAR_SDL_FORWARD(SDL_DestroyWindow, (SDL_Window * window), (window))
PELSAR_SDL_FORWARD(SDL_GameControllerClose, (SDL_GameController * gamecontroller), (gamecontroller))
PELSAR_SDL_FORWARD(SDL_GameControllerGetJoystick, (SDL_GameController * gamecontroller),
                   (gamecontroller))
PELSAR_SDL_FORWARD(SDL_GameControllerOpen, (int joystick_index), (joystick_index))
PELSAR_SDL_FORWARD(SDL_GameControllerRumble,
                   (SDL_GameController * gamecontroller, Uint16 low_frequency_rumble,
                    Uint16 high_frequency_rumble, Uint32 duration_ms),
                   (gamecontroller, low_frequency_rumble, high_frequency_rumble, duration_ms))
PELSAR_SDL_FORWARD(SDL_GameControllerRumbleTriggers,
                   (SDL_GameController * gamecontroller, Uint16 left_rumble, Uint16 right_rumble,
                    Uint32 duration_ms),
                   (gamecontroller, left_rumble, right_rumble, duration_ms))
PELSAR_SDL_FORWARD(SDL_GetAudioDeviceStatus, (SDL_AudioDeviceID dev), (dev))
PELSAR_SDL_FORWARD(SDL_GetClipboardText, (void), ())
PELSAR_SDL_FORWARD(SDL_GetCurrentAudioDriver, (void), ())
PELSAR_SDL_FORWARD(SDL_GetCurrentVideoDriver, (void), ())
PELSAR_SDL_FORWARD(SDL_GetDisplayBounds, (int displayIndex, SDL_Rect* rect), (displayIndex, rect))
PELSAR_SDL_FORWARD(SDL_GetDisplayName, (int displayIndex), (displayIndex))
PELSAR_SDL_FORWARD(SDL_GetDisplayUsableBounds, (int displayIndex, SDL_Rect* rect),
                   (displayIndex, rect))
PELSAR_SDL_FORWARD(SDL_GetError, (void), ())
PELSAR_SDL_FORWARD(SDL_GetNumVideoDisplays, (void), ())
PELSAR_SDL_FORWARD(SDL_GetPointDisplayIndex, (const SDL_Point* point), (point))
PELSAR_SDL_FORWARD(SDL_GetQueuedAudioSize, (SDL_AudioDeviceID dev), (dev))
PELSAR_SDL_FORWARD(SDL_GetRendererInfo, (SDL_Renderer * renderer, SDL_RendererInfo* info),
                   (renderer, info))
PELSAR_SDL_FORWARD(SDL_GetRendererOutputSize, (SDL_Renderer * renderer, int* w, int* h),
                   (renderer, w, h))
PELSAR_SDL_FORWARD(SDL_GetWindowFlags, (SDL_Window * window), (window))
PELSAR_SDL_FORWARD(SDL_GetWindowID, (SDL_Window * window), (window))
PELSAR_SDL_FORWARD(SDL_GetWindowKeyboardGrab, (SDL_Window * window), (window))
PELSAR_SDL_FORWARD(SDL_GetWindowSize, (SDL_Window * window, int* w, int* h), (window, w, h))
PELSAR_SDL_FORWARD(SDL_GetWindowWMInfo, (SDL_Window * window, SDL_SysWMinfo* info), (window, info))
PELSAR_SDL_FORWARD(SDL_HasClipboardText, (void), ())
PELSAR_SDL_FORWARD(SDL_Init, (Uint32 flags), (flags))
PELSAR_SDL_FORWARD(SDL_InitSubSystem, (Uint32 flags), (flags))
PELSAR_SDL_FORWARD(SDL_JoystickInstanceID, (SDL_Joystick * joystick), (joystick))
PELSAR_SDL_FORWARD(SDL_OpenAudioDevice,
                   (const char* device, int iscapture, const SDL_AudioSpec* desired,
                    SDL_AudioSpec* obtained, int allowed_changes),
                   (device, iscapture, desired, obtained, allowed_changes))
PELSAR_SDL_FORWARD(SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on))
PELSAR_SDL_FORWARD(SDL_PeepEvents,
                   (SDL_Event * events, int numevents, SDL_eventaction action, Uint32 minType,
                    Uint32 maxType),
                   (events, numevents, action, minType, maxType))
PELSAR_SDL_FORWARD(SDL_PumpEvents, (void), ())
PELSAR_SDL_FORWARD(SDL_Quit, (void), ())
PELSAR_SDL_FORWARD(SDL_QueueAudio, (SDL_AudioDeviceID dev, const void* data, Uint32 len),
                   (dev, data, len))
PELSAR_SDL_FORWARD(SDL_RenderClear, (SDL_Renderer * renderer), (renderer))
PELSAR_SDL_FORWARD(SDL_RenderCopy,
                   (SDL_Renderer * renderer, SDL_Texture* texture, const SDL_Rect* srcrect,
                    const SDL_Rect* dstrect),
                   (renderer, texture, srcrect, dstrect))
PELSAR_SDL_FORWARD(SDL_RenderPresent, (SDL_Renderer * renderer), (renderer))
PELSAR_SDL_FORWARD(SDL_RenderReadPixels,
                   (SDL_Renderer * renderer, const SDL_Rect* rect, Uint32 format, void* pixels,
                    int pitch),
                   (renderer, rect, format, pixels, pitch))
PELSAR_SDL_FORWARD(SDL_RenderSetVSync, (SDL_Renderer * renderer, int vsync), (renderer, vsync))
PELSAR_SDL_FORWARD(SDL_SetClipboardText, (const char* text), (text))
PELSAR_SDL_FORWARD(SDL_SetHint, (const char* name, const char* value), (name, value))
PELSAR_SDL_FORWARD(SDL_SetRelativeMouseMode, (SDL_bool enabled), (enabled))
PELSAR_SDL_FORWARD(SDL_SetRenderDrawColor,
                   (SDL_Renderer * renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a),
                   (renderer, r, g, b, a))
PELSAR_SDL_FORWARD(SDL_SetTextureBlendMode, (SDL_Texture * texture, SDL_BlendMode blendMode),
                   (texture, blendMode))
PELSAR_SDL_FORWARD(SDL_SetWindowFullscreen, (SDL_Window * window, Uint32 flags), (window, flags))
PELSAR_SDL_FORWARD(SDL_SetWindowKeyboardGrab, (SDL_Window * window, SDL_bool grabbed),
                   (window, grabbed))
PELSAR_SDL_FORWARD(SDL_SetWindowMouseGrab, (SDL_Window * window, SDL_bool grabbed),
                   (window, grabbed))
PELSAR_SDL_FORWARD(SDL_SetWindowOpacity, (SDL_Window * window, float opacity), (window, opacity))
PELSAR_SDL_FORWARD(SDL_ShowCursor, (int toggle), (toggle))
PELSAR_SDL_FORWARD(SDL_UpdateNVTexture,
                   (SDL_Texture * texture, const SDL_Rect* rect, const Uint8* Yplane, int Ypitch,
                    const Uint8* UVplane, int UVpitch),
                   (texture, rect, Yplane, Ypitch, UVplane, UVpitch))
PELSAR_SDL_FORWARD(SDL_UpdateTexture,
                   (SDL_Texture * texture, const SDL_Rect* rect, const void* pixels, int pitch),
                   (texture, rect, pixels, pitch))
PELSAR_SDL_FORWARD(SDL_UpdateYUVTexture,
                   (SDL_Texture * texture, const SDL_Rect* rect, const Uint8* Yplane, int Ypitch,
                    const Uint8* Uplane, int Upitch, const Uint8* Vplane, int Vpitch),
                   (texture, rect, Yplane, Ypitch, Uplane, Upitch, Vplane, Vpitch))
PELSAR_SDL_FORWARD(SDL_free, (void* mem), (mem))
