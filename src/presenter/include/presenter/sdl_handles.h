// Owners of SDL's video and controller objects: each is destroyed once, with its owner, by SDL's
// own call for it.
#pragma once

#include <SDL2/SDL.h>

#include <memory>

namespace pelsar::stream {

struct SdlWindowDestroy {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
struct SdlRendererDestroy {
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
};
struct SdlTextureDestroy {
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};
struct SdlGameControllerClose {
    void operator()(SDL_GameController* pad) const { SDL_GameControllerClose(pad); }
};

using SdlWindow = std::unique_ptr<SDL_Window, SdlWindowDestroy>;
using SdlRenderer = std::unique_ptr<SDL_Renderer, SdlRendererDestroy>;
using SdlTexture = std::unique_ptr<SDL_Texture, SdlTextureDestroy>;
using SdlGameController = std::unique_ptr<SDL_GameController, SdlGameControllerClose>;

}  // namespace pelsar::stream
