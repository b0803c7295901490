// The stream manager's set-up in the program, and the neighbours' parts of its services: each
// module fills its own members in its own file (stream_services_<area>.cpp); a member left alone
// does nothing or answers no.
#pragma once

#include <tl/expected.hpp>

#include "shell/shell.h"
#include "stream/phase.h"
#include "stream/services.h"

namespace pelsar::app {

void fill_media_services(stream::StreamServices& services, const shell::App& app);      // media
void fill_presenter_services(stream::StreamServices& services, const shell::App& app);  // presenter
void fill_input_services(stream::StreamServices& services,
                         const shell::App& app);  // input, host cursor
void fill_transfer_services(stream::StreamServices& services, const shell::App& app);  // transfer
void fill_link_services(stream::StreamServices& services, const shell::App& app);      // link

// The stream manager's emitters of stream:phase (to the main window), stream:capture and
// stream:hotkey; an emission that fails is logged as a warning.
struct StreamEmitters {
    stream::PhaseEmitter phase;
    std::function<void(bool)> capture;
    std::function<void(const std::string&)> hotkey;
};
StreamEmitters stream_emitters(const shell::App& app);

// Builds the one StreamManager and registers it as managed state; the error fails the set-up.
tl::expected<void, std::string> setup_stream_manager(const shell::App& app);

}  // namespace pelsar::app
