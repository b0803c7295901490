// The audio output's volume.
#include "app/commands.h"
#include "media/audio.h"

namespace pelsar::app {
namespace {

Reply set_audio(const IpcCall& call, DispatchRuntime&) {
    auto volume = call.args.number(call.command, "volume");
    if (!volume) return fail_with(volume);
    auto muted = call.args.boolean(call.command, "muted");
    if (!muted) return fail_with(muted);
    stream::set_audio_volume(*volume, *muted);
    return null_answer();
}

constexpr CommandRow kRows[] = {
    {"stream_set_audio", Runs::Main, set_audio},
};

}  // namespace

std::span<const CommandRow> media_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
