// Process-wide, set-once values that code without a handle of its own reads: the program's
// version text and the handle through which native code emits events to the web UI.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"

namespace pelsar {

// Stores the version once; a later call keeps the first value.
void set_app_version(std::string_view version);
std::optional<std::string> app_version();

// What the running shell offers to code outside its callbacks.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Emits a named event with a JSON payload to the web UI; the error says why it could not.
    virtual tl::expected<void, std::string> emit(std::string_view event,
                                                 const json::Value& payload) = 0;
    // Restores, shows and focuses the main window and emits "app:shown".
    virtual void show_main_window() = 0;
};

// Set once by the main-window set-up; absent before that and in maintenance modes.
void set_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> app_handle();

}  // namespace pelsar
