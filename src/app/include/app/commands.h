// The command rows: each area of the program lists its commands with the thread kind their body
// runs on; the dispatcher finds the row by name and runs it. A name without a row in this build
// is answered "not found" by the shell.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <variant>

#include "app/dispatch.h"

namespace pelsar::app {

enum class Runs {
    Main,         // inside the dispatcher on the main thread; answered before it returns
    Task,         // in a new task of the asynchronous runtime
    TaskAndPool,  // in a new task that hands the body to the blocking pool; its end answers
};

// What a body gives back: its answer, or the rest of its work as a job for the blocking pool,
// whose result is the answer. Whoever ran the body is free while the pool works; nobody waits.
class Reply {
  public:
    struct PoolJob {
        std::function<Answer()> run;
        // Put before the runtime's description of a job that did not complete.
        std::string failure;
    };

    template <typename T>
    requires std::constructible_from<Answer, T&&> Reply(T&& answer)
        : value_(Answer(std::forward<T>(answer))) {}

    static Reply on_pool(std::function<Answer()> job, std::string failure = {}) {
        Reply reply{Answer{}};
        reply.value_ = PoolJob{std::move(job), std::move(failure)};
        return reply;
    }

    // The pool job, when the body left one.
    PoolJob* pool_job() { return std::get_if<PoolJob>(&value_); }
    // The answer; a pool job runs here, on the calling thread.
    Answer settle() &&;

  private:
    std::variant<Answer, PoolJob> value_;
};

// A command body: takes its arguments from the call and answers. Main bodies run on the main
// thread; the others on a task or the blocking pool, where `runtime` stays valid until they end.
using CommandBody = Reply (*)(const IpcCall& call, DispatchRuntime& runtime);

struct CommandRow {
    std::string_view name;
    Runs runs;
    CommandBody body;
    // Task-and-pool only: the text put before the runtime's description of a body that did not
    // complete; empty gives the description alone.
    std::string_view pool_failure = {};
};

// The rows of each area, in the files named after them (commands_<area>.cpp). A name appears in
// at most one area.
std::span<const CommandRow> app_command_rows();       // app, configuration, reports, monitors
std::span<const CommandRow> tray_command_rows();      // tray menu and quit handshake
std::span<const CommandRow> account_command_rows();   // sign-in, payment page, session secret
std::span<const CommandRow> update_command_rows();    // update check and install
std::span<const CommandRow> link_command_rows();      // the network link
std::span<const CommandRow> stream_command_rows();    // stream start, stop, phase, metrics, hosts
std::span<const CommandRow> media_command_rows();     // audio output
std::span<const CommandRow> surface_command_rows();   // surface, overlay, fullscreen, vsync
std::span<const CommandRow> input_command_rows();     // input scope, keypad, lease switch
std::span<const CommandRow> transfer_command_rows();  // files and clipboard

// The row for `name` among every area; none when this build does not serve it.
const CommandRow* find_command_row(std::string_view name);

// Runs `row`'s body as the row says and answers the call once. `row` outlives the call.
void dispatch_row(const CommandRow& row, IpcCall call, std::shared_ptr<DispatchRuntime> runtime);

inline Answer null_answer() {
    return json::Ordered(nullptr);
}

template <typename T>
Answer fail_with(const tl::expected<T, std::string>& e) {
    return tl::unexpected(e.error());
}

// A shell-supplied argument: the managed state of type T, or the shell's text naming `key` and
// the command when it is not registered.
template <typename T>
tl::expected<std::shared_ptr<T>, std::string> managed_state(DispatchRuntime& runtime,
                                                            std::string_view command,
                                                            std::string_view key) {
    auto value = std::static_pointer_cast<T>(runtime.state_erased(std::type_index(typeid(T))));
    if (!value) return tl::unexpected(runtime.state_not_managed_text(key, command));
    return value;
}

}  // namespace pelsar::app
