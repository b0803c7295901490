// The audio output's volume.
#include "app/commands.h"
#include "media/audio.h"

namespace pelsar::app {
namespace {

// Volume and mute reach the setting in one call, so both must be sent even when only one of them
// changes. If either cannot be read, the old pair stays in force.
Reply set_audio(const IpcCall& call, DispatchRuntime& runtime) {
    auto volume = call.args.number(call.command, "volume");
    if (!volume) return fail_with(volume);
    auto muted = call.args.boolean(call.command, "muted");
    if (!muted) return fail_with(muted);
    auto setting = managed_state<stream::AudioVolumeSetting>(runtime, call.command, "volume");
    if (!setting) return fail_with(setting);
    (*setting)->set(*volume, *muted);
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
