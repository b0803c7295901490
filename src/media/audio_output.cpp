/*
 * Implements playback twice: over an SDL audio device that is fed by queueing, and as a silent
 * output that accepts everything. For SDL, init_subsystem comes before open, open returns an
 * output that owns its device, and that output stays paused until resume. Failures to start, open
 * or resume come back as SDL's error text.
 */
#include "media/audio_output.h"

#include <SDL2/SDL.h>

namespace pelsar::stream {
namespace {

// SDL2 keeps old texts in its error slot, so the text is read only right after a failed call.
std::string sdl_error() {
    const char* text = SDL_GetError();
    return text ? text : "";
}

// An open audio device, closed once with its owner.
class SdlAudioDevice {
  public:
    explicit SdlAudioDevice(SDL_AudioDeviceID id) : id_(id) {}
    SdlAudioDevice(const SdlAudioDevice&) = delete;
    SdlAudioDevice& operator=(const SdlAudioDevice&) = delete;
    ~SdlAudioDevice() { SDL_CloseAudioDevice(id_); }
    SDL_AudioDeviceID id() const { return id_; }

  private:
    SDL_AudioDeviceID id_;
};

class SdlAudioOutput final : public AudioOutput {
  public:
    explicit SdlAudioOutput(SDL_AudioDeviceID id) : device_(id) {}

    std::int64_t queued_bytes() override { return SDL_GetQueuedAudioSize(device_.id()); }
    // count is in floats over all channels, not in frames. SDL copies them, so the caller may
    // reuse the buffer at once.
    void put(const float* samples, std::size_t count) override {
        (void)SDL_QueueAudio(device_.id(), samples, static_cast<Uint32>(count * sizeof(float)));
    }
    void pause() override { SDL_PauseAudioDevice(device_.id(), 1); }
    // SDL_PauseAudioDevice returns no result, so success is judged from the device status. The
    // error slot is cleared first so that a failure does not report an older error's text.
    tl::expected<void, std::string> resume() override {
        SDL_ClearError();
        SDL_PauseAudioDevice(device_.id(), 0);
        if (SDL_GetAudioDeviceStatus(device_.id()) != SDL_AUDIO_PLAYING)
            return tl::unexpected(sdl_error());
        return {};
    }

  private:
    SdlAudioDevice device_;
};

class SdlAudioDriver final : public AudioOutputDriver {
  public:
    tl::expected<void, std::string> init_subsystem() override {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return tl::unexpected(sdl_error());
        return {};
    }
    tl::expected<std::unique_ptr<AudioOutput>, std::string> open(int rate, int channels) override {
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_F32LSB;
        want.channels = static_cast<Uint8>(channels);
        // About 10 ms, as a power of two.
        Uint16 frames = 64;
        while (frames < 4096 && frames * 100 < rate) frames = static_cast<Uint16>(frames * 2);
        // At 48000 Hz the loop stops at 512, since 256 × 100 is below the rate and 51200 is not:
        // about 10.7 ms.
        want.samples = frames;
        // Without a callback the device takes its samples from SDL_QueueAudio.
        want.callback = nullptr;
        SDL_AudioSpec have{};
        // With no changes allowed, SDL converts to whatever the hardware uses, so callers can keep
        // queueing floats at the requested rate. The device opens paused.
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (id == 0) return tl::unexpected(sdl_error());
        return std::make_unique<SdlAudioOutput>(id);
    }
    std::string driver_name() override {
        const char* name = SDL_GetCurrentAudioDriver();
        return name ? name : "";
    }
};

class NullAudioOutput final : public AudioOutput {
  public:
    // The pacing sees an empty queue whatever was put.
    std::int64_t queued_bytes() override { return 0; }
    void put(const float*, std::size_t) override {}
    void pause() override {}
    tl::expected<void, std::string> resume() override { return {}; }
};

class NullAudioDriver final : public AudioOutputDriver {
  public:
    tl::expected<void, std::string> init_subsystem() override { return {}; }
    tl::expected<std::unique_ptr<AudioOutput>, std::string> open(int, int) override {
        return std::make_unique<NullAudioOutput>();
    }
    std::string driver_name() override { return "null"; }
};

}  // namespace

AudioOutputDriver& sdl_audio_driver() {
    static SdlAudioDriver driver;
    return driver;
}

AudioOutputDriver& null_audio_driver() {
    static NullAudioDriver driver;
    return driver;
}

}  // namespace pelsar::stream
