/*
 * Routes a command call to its body and sends the result back through the call. dispatch_command
 * checks the name against a fixed list and finds its row, then dispatch_row runs the body where
 * the row's Runs value says: on the calling thread, in a spawned task, or in a pool job started
 * from a task. A body returns a Reply holding either a finished answer or a pool job, and answer
 * handles both. Call and runtime are held by shared pointers because work may end long after
 * dispatch has returned.
 */
#include "app/dispatch.h"

#include <array>

#include <utility>

#include "app/commands.h"

namespace pelsar::app {
namespace {

// A command needs both an entry here and a row in one of the tables; with only one of them
// dispatch_command returns false. The array size is written out, so it must be raised with each
// added name or the build fails.
constexpr std::array<std::string_view, 47> kCommands = {"app_exit",
                                                        "app_config",
                                                        "bootstrap_apply",
                                                        "tray_sync",
                                                        "tray_active",
                                                        "tray_quit_ack",
                                                        "display_monitors",
                                                        "log_bundle",
                                                        "log_client_line",
                                                        "pending_client_reports",
                                                        "ack_client_reports",
                                                        "client_install_id",
                                                        "oauth_open",
                                                        "oauth_finish",
                                                        "open_payment_page",
                                                        "session_get",
                                                        "session_set",
                                                        "session_clear",
                                                        "update_check",
                                                        "update_install",
                                                        "link_prepare",
                                                        "link_start",
                                                        "link_close",
                                                        "stream_start",
                                                        "stream_stop",
                                                        "stream_phase",
                                                        "stream_metrics",
                                                        "stream_forget_host",
                                                        "stream_forget_session",
                                                        "stream_set_surface",
                                                        "stream_prepare_surface",
                                                        "stream_hide_surface",
                                                        "stream_set_fullscreen",
                                                        "stream_hold_fullscreen",
                                                        "stream_set_input_scope",
                                                        "stream_set_overlay",
                                                        "stream_clear_overlay",
                                                        "stream_transfer_progress",
                                                        "stream_transfer_download",
                                                        "stream_transfer_cancel",
                                                        "stream_set_clipboard_sharing",
                                                        "stream_clipboard_status",
                                                        "stream_host_audio",
                                                        "stream_set_vsync",
                                                        "stream_set_keypad",
                                                        "stream_set_audio",
                                                        "stream_set_lease_switch"};

}  // namespace

bool is_command_name(std::string_view name) {
    // The bounds are the lengths of the shortest and longest listed names: "app_exit" has 8
    // characters, "stream_set_clipboard_sharing" has 28. A new name outside them would be refused
    // although listed, so change them together.
    if (name.size() < 8 || name.size() > 28) return false;
    for (std::string_view c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

// Searches the tables in order and returns the first match, or null. The pointer leads into the
// table itself, so tables need static lifetime: a spawned task uses the row after this call is
// over.
const CommandRow* find_command_row(std::string_view name) {
    for (auto rows :
         {app_command_rows(), tray_command_rows(), account_command_rows(), update_command_rows(),
          link_command_rows(), stream_command_rows(), media_command_rows(), surface_command_rows(),
          input_command_rows(), transfer_command_rows()}) {
        // Must stay a reference; a copy would make the returned address dangle.
        for (const CommandRow& row : rows) {
            if (row.name == name) return &row;
        }
    }
    return nullptr;
}

// Ends a reply on the current thread: a pool job is run right here, otherwise the finished answer
// is moved out. That is why it needs an rvalue and may be called only once, and why a reply with a
// job should be settled only where blocking is allowed.
Answer Reply::settle() && {
    if (PoolJob* job = pool_job()) return job->run();
    return std::move(std::get<Answer>(value_));
}

namespace {

using Call = std::shared_ptr<IpcCall>;

// Hands a job to the pool; its end answers the call.
void answer_from_pool(DispatchRuntime& runtime, const Call& call, std::function<Answer()> job,
                      std::string failure) {
    // Two results are nested: the outer one tells whether the pool completed the job, the inner
    // one is the command's own answer. Only an outer error gets the failure prefix; a command's
    // error passes through unchanged.
    runtime.run_blocking(std::move(job), [call, failure = std::move(failure)](
                                             tl::expected<Answer, std::string> done) {
        if (done) {
            call->respond(std::move(*done));
        } else {
            call->respond(tl::unexpected(failure + done.error()));
        }
    });
}

void answer(Reply reply, DispatchRuntime& runtime, const Call& call) {
    // Pool jobs leave here, so the settle call below only ever moves out a finished answer and
    // cannot block this thread.
    if (Reply::PoolJob* job = reply.pool_job()) {
        answer_from_pool(runtime, call, std::move(job->run), std::move(job->failure));
        return;
    }
    call->respond(std::move(reply).settle());
}

}  // namespace

// False means that the name is not listed or has no row. No response is sent in that case, so the
// caller has to handle it.
bool dispatch_command(IpcCall call, std::shared_ptr<DispatchRuntime> runtime) {
    if (!is_command_name(call.command)) return false;
    const CommandRow* row = find_command_row(call.command);
    if (row == nullptr) return false;
    dispatch_row(*row, std::move(call), std::move(runtime));
    return true;
}

// The row is kept as a pointer by the task, so the command passed in must outlive it; a row built
// on the caller's stack would not do.
void dispatch_row(const CommandRow& command, IpcCall call,
                  std::shared_ptr<DispatchRuntime> runtime) {
    const CommandRow* row = &command;
    // The response may come from another thread after this function returns, so the call moves to
    // shared ownership held by the closures.
    auto shared = std::make_shared<IpcCall>(std::move(call));
    // Main makes no thread switch: the body runs on whichever thread called, so callers must
    // already be on the main thread.
    if (row->runs == Runs::Main) {
        answer(row->body(*shared, *runtime), *runtime, shared);
        return;
    }
    // Bound before the capture moves runtime away and leaves the local pointer empty. The
    // closure's copy keeps the runtime alive while the task runs.
    DispatchRuntime& rt = *runtime;
    rt.spawn_task([row, shared, runtime = std::move(runtime)] {
        // A Task body runs in the task and may still hand its blocking part to the pool through
        // the Reply. In the other case the whole body runs in the pool, and settle runs a returned
        // job there as well instead of queuing a second one.
        if (row->runs == Runs::Task) {
            answer(row->body(*shared, *runtime), *runtime, shared);
            return;
        }
        // The pool job holds the runtime: the body may use it until it ends.
        answer_from_pool(
            *runtime, shared,
            [row, shared, runtime] { return row->body(*shared, *runtime).settle(); },
            std::string(row->pool_failure));
    });
}

}  // namespace pelsar::app
