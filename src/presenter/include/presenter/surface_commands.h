// The bodies of the surface, overlay and fullscreen commands. They record state or post window
// work to the main thread; the drawing happens in the presenter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "presenter/surface_args.h"
#include "presenter/surface_window.h"
#include "shell/shell.h"

namespace pelsar::stream {

class PresenterService;

// Places the surface on the main thread (shown or kept hidden) and waits up to 5 s for it.
tl::expected<void, std::string> set_surface_placement(std::shared_ptr<PresenterService> presenter,
                                                      const shell::App& app, SurfaceRect rect,
                                                      bool show);
void hide_surface(std::shared_ptr<PresenterService> presenter, const shell::App& app,
                  const std::optional<std::string>& reason, bool covered);
tl::expected<void, std::string> set_stream_overlay(PresenterService& presenter,
                                                   const std::string* body,
                                                   const RequestHeaders& headers);
// Fullscreen comes on only while a stream is live, anchored on the centre of the monitor that
// holds `window`; anything else turns it off. The result: fullscreen is now on.
bool set_stream_fullscreen(PresenterService& presenter, const shell::Window& window, bool live,
                           bool active);

}  // namespace pelsar::stream
