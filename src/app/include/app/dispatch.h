// The single entry of the web UI's commands: recognises the name, takes the arguments by key,
// runs the body on the main thread, a task or the blocking pool, and answers exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>

#include "app/ipc_args.h"
#include "base/json.h"

typedef struct _GdkDisplay GdkDisplay;

namespace pelsar::app {

// A success value, or the error text the web UI receives as a JSON string.
using Answer = tl::expected<json::Ordered, std::string>;

struct IpcCall {
    std::string command;
    IpcArgs args;
    std::string window_label;
    std::function<void(Answer)> respond;  // called exactly once
};

// What the dispatcher needs of the running shell.
class DispatchRuntime {
  public:
    virtual ~DispatchRuntime() = default;
    // Runs `task` on the asynchronous runtime.
    virtual void spawn_task(std::function<void()> task) = 0;
    // Runs `job` on the blocking pool and hands its result to `done` on the thread that ends it
    // (at once when the pool takes no more work); the error describes a job that did not
    // complete.
    virtual void run_blocking(std::function<Answer()> job,
                              std::function<void(tl::expected<Answer, std::string>)> done) = 0;
    // Runs `task` on the main thread (at once when called there); fails once the loop ended.
    virtual tl::expected<void, std::string> post_to_main_thread(std::function<void()> task) = 0;
    // The display of the window labelled `label` (for the monitor list).
    virtual GdkDisplay* display_of(std::string_view label) = 0;
    // The shell's managed state of one type; null when it is not registered.
    virtual std::shared_ptr<void> state_erased(std::type_index type) = 0;
    // The shell's text for a shell-supplied argument whose managed state is missing.
    virtual std::string state_not_managed_text(std::string_view key, std::string_view command) = 0;
};

// One of the program's command names (exact, case-sensitive).
bool is_command_name(std::string_view name);

// True when the call was taken (it is then answered, now or later); false for a name this
// build does not serve, which the shell answers with "Command <name> not found". Task commands
// keep `runtime` until their answer is given.
bool dispatch_command(IpcCall call, std::shared_ptr<DispatchRuntime> runtime);

}  // namespace pelsar::app
