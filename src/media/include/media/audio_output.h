// The audio renderer's playback device behind a small driver table: SDL2's queue on the default
// device in the program, a null device for the fuzz targets. SDL2's audio subsystem is started on
// the main thread; devices are opened, fed and closed from the stream's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace pelsar::stream {

// One open playback device for 32-bit float interleaved samples. Opened paused; closed when
// destroyed.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
    // Bytes queued and not yet played.
    virtual std::int64_t queued_bytes() = 0;
    virtual void put(const float* samples, std::size_t count) = 0;
    virtual void pause() = 0;
    // The error text when the device did not start playing.
    virtual tl::expected<void, std::string> resume() = 0;
};

class AudioOutputDriver {
  public:
    virtual ~AudioOutputDriver() = default;
    // Main thread only; the error text when the audio subsystem cannot start.
    virtual tl::expected<void, std::string> init_subsystem() = 0;
    virtual tl::expected<std::unique_ptr<AudioOutput>, std::string> open(int rate,
                                                                         int channels) = 0;
    // The name of the system's audio driver in use, empty when none.
    virtual std::string driver_name() = 0;

    // Whether this driver's audio subsystem was started; set once, never cleared. Any thread.
    bool subsystem_ready() const { return subsystem_ready_.load(); }
    void mark_subsystem_ready() { subsystem_ready_.store(true); }

  private:
    std::atomic<bool> subsystem_ready_{false};
};

// SDL2 on the default playback device: F32 LSB, about 10 ms of device buffer, no callback, no
// changes allowed. SDL's audio subsystem is one per process by SDL's own design, so this is one
// object for the whole process, and whether it was started belongs to it.
AudioOutputDriver& sdl_audio_driver();

// Takes every sample and plays nothing; its queue stays empty.
AudioOutputDriver& null_audio_driver();

}  // namespace pelsar::stream
