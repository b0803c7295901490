// SDL is not loaded with the program: it opens on the first call, and the calls then reach SDL's
// own functions. This program, as the real one, links no SDL of its own.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

bool sdl_loaded() {
    void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(SdlLibrary, OpensOnTheFirstCallAndAnswersAsSdlDoes) {
    ASSERT_FALSE(sdl_loaded()) << "loaded before any call";
    SDL_ClearError();
    EXPECT_TRUE(sdl_loaded());
    EXPECT_STREQ(SDL_GetError(), "");
    // A subsystem that needs no display: its error and its answer are SDL's.
    EXPECT_EQ(SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1"), SDL_TRUE);
    SDL_Rect bounds{};
    EXPECT_LT(SDL_GetDisplayBounds(0, &bounds), 0) << "no video subsystem started";
    EXPECT_STRNE(SDL_GetError(), "");
}

}  // namespace
