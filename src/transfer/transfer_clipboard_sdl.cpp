// The local clipboard through SDL2, its changes counted from the X server's owner events.
#include <SDL2/SDL_clipboard.h>
#include <SDL2/SDL_error.h>
#include <SDL2/SDL_stdinc.h>

#include "platform/clipboard_owner.h"
#include "transfer/transfer.h"

namespace pelsar::stream {
namespace {

// Pairs SDL's text calls with a separate owner watch that supplies the change count, so asking
// whether the clipboard changed does not fetch its text. The open function creates the watch first
// and passes its ownership on, so no adapter is built when the watch fails to open.
class SdlClipboard final : public LocalClipboard {
  public:
    explicit SdlClipboard(std::unique_ptr<platform::ClipboardOwnerWatch> watch)
        : watch_(std::move(watch)) {}

    std::uint32_t sequence() override { return watch_->sequence(); }

    std::optional<std::string> text() override {
        // SDL also answers false for an empty text, so an empty clipboard reads as none.
        if (SDL_HasClipboardText() != SDL_TRUE) return std::nullopt;
        char* raw = SDL_GetClipboardText();
        if (raw == nullptr) return std::nullopt;
        // Copied first, because SDL's buffer must go back through SDL_free.
        std::string text(raw);
        SDL_free(raw);
        return text;
    }

    tl::expected<void, std::string> set_text(const std::string& text) override {
        if (SDL_SetClipboardText(text.c_str()) != 0)
            return tl::unexpected(std::string(SDL_GetError()));
        return {};
    }

  private:
    std::unique_ptr<platform::ClipboardOwnerWatch> watch_;
};

}  // namespace

tl::expected<std::unique_ptr<LocalClipboard>, std::string> open_sdl_clipboard() {
    auto watch = platform::ClipboardOwnerWatch::open();
    if (!watch) return tl::unexpected(watch.error());
    return std::unique_ptr<LocalClipboard>(new SdlClipboard(std::move(*watch)));
}

}  // namespace pelsar::stream
