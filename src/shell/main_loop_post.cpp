#include "shell/main_loop_post.h"

#include <glib.h>

namespace pelsar::shell {
namespace {

gboolean run_deferred(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_deferred(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

MainLoopPost main_loop_post(App app) {
    return [app](std::function<void()> task) -> bool {
        if (!app.on_main_thread()) return app.post_to_main_thread(std::move(task)).has_value();
        // On the main thread the shell runs the posted closure inline; it still refuses once
        // the loop has ended, so the inline closure only queues the task for the next turn.
        auto* deferred = new std::function<void()>(std::move(task));
        bool queued = false;
        auto posted = app.post_to_main_thread([&] {
            g_idle_add_full(G_PRIORITY_DEFAULT, run_deferred, deferred, free_deferred);
            queued = true;
        });
        if (!posted || !queued) {
            if (!queued) delete deferred;
            return false;
        }
        return true;
    };
}

}  // namespace pelsar::shell
