// The stream surface, overlay, fullscreen and vsync.
#include "app/commands.h"
#include "presenter/presenter.h"
#include "presenter/surface_commands.h"

namespace pelsar::app {
namespace {

using Presenter = std::shared_ptr<stream::PresenterService>;

// Returns an owning pointer, since the surface calls take the shared pointer itself and not just a
// reference.
tl::expected<Presenter, std::string> presenter_of(const IpcCall& call, DispatchRuntime& runtime) {
    return managed_state<stream::PresenterService>(runtime, call.command, "presenter");
}

// The application the presenter was started with.
tl::expected<shell::App, std::string> presenter_shell(const stream::PresenterService& presenter) {
    // Empty until an application has been set, and the surface commands then fail with this text
    // instead of working without a window system.
    if (auto app = presenter.app()) return *app;
    return tl::unexpected(std::string("sunucu ayarlanmadı"));
}

// Fails in two ways: the argument cannot be read, or its content is no valid rectangle. The second
// error is wrapped so that it names the command and "rect".
tl::expected<stream::SurfaceRect, std::string> rect_argument(const IpcCall& call) {
    auto record = call.args.record(call.command, "rect");
    if (!record) return tl::unexpected(record.error());
    auto rect = stream::read_surface_rect(**record);
    if (!rect) return tl::unexpected(IpcArgs::invalid(call.command, "rect", rect.error()));
    return *rect;
}

// Shared body of set_surface and prepare_surface, which differ only in show. The rectangle,
// presenter and application are all obtained before the placement call, so an early failure leaves
// the surface as it was.
Reply place(const IpcCall& call, DispatchRuntime& runtime, bool show) {
    auto rect = rect_argument(call);
    if (!rect) return fail_with(rect);
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    auto app = presenter_shell(**presenter);
    if (!app) return fail_with(app);
    auto placed = stream::set_surface_placement(*presenter, *app, *rect, show);
    if (!placed) return tl::unexpected(placed.error());
    return null_answer();
}

// Places the surface and asks for it to be shown.
Reply set_surface(const IpcCall& call, DispatchRuntime& runtime) {
    return place(call, runtime, true);
}

// Same placement with show off, so the rectangle can be set ahead of showing.
Reply prepare_surface(const IpcCall& call, DispatchRuntime& runtime) {
    return place(call, runtime, false);
}

// Both arguments are optional: a missing reason is passed on as absent, a missing covered counts
// as false. One of the wrong type still fails the call before anything is hidden.
Reply hide_surface(const IpcCall& call, DispatchRuntime& runtime) {
    auto reason = call.args.optional_text(call.command, "reason");
    if (!reason) return fail_with(reason);
    auto covered = call.args.optional_boolean(call.command, "covered");
    if (!covered) return fail_with(covered);
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    auto app = presenter_shell(**presenter);
    if (!app) return fail_with(app);
    stream::hide_surface(*presenter, *app, *reason, covered->value_or(false));
    return null_answer();
}

Reply set_overlay(const IpcCall& call, DispatchRuntime& runtime) {
    // Gives the conditional below a lasting object to refer to when the call has no raw body,
    // instead of a temporary.
    static const stream::RequestHeaders kNoHeaders;
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    // The overlay arrives as a raw body, not as named arguments. Without one, raw is null, and
    // set_stream_overlay gets a null byte pointer with empty headers and decides what that means.
    const RawBody* raw = call.args.raw();
    auto set = stream::set_stream_overlay(**presenter, raw ? &raw->bytes : nullptr,
                                          raw ? raw->headers : kNoHeaders);
    if (!set) return tl::unexpected(set.error());
    return null_answer();
}

// Clearing stores an empty optional in the overlay directly, so it skips the body and header
// handling of set_overlay.
Reply clear_overlay(const IpcCall& call, DispatchRuntime& runtime) {
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    (*presenter)->overlay().set(std::nullopt);
    return null_answer();
}

// The connection slot's view in the presenter's registry tells whether a stream is live.
Reply set_fullscreen(const IpcCall& call, DispatchRuntime& runtime) {
    auto active = call.args.boolean(call.command, "active");
    if (!active) return fail_with(active);
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    // A missing application is not reported as an error here; it leads to the same branch as a
    // window label that is not found.
    auto app = presenter_shell(**presenter);
    auto window = app ? app->get_window(call.window_label) : std::nullopt;
    // With no window to switch, the stored state is reset and the answer is false, even if the
    // call asked for active true. This keeps the presenter from holding a fullscreen state no
    // window has.
    if (!window) {
        (*presenter)->set_fullscreen_state(false);
        return json::Ordered(false);
    }
    return json::Ordered(
        stream::set_stream_fullscreen(**presenter, *window, (*presenter)->live(), *active));
}

// Takes no arguments and answers with what the presenter returns, so the caller must read the
// reply and not just its success.
Reply hold_fullscreen(const IpcCall& call, DispatchRuntime& runtime) {
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    return json::Ordered((*presenter)->hold_fullscreen());
}

// Hands the wish to the presenter and answers null at once; the reply does not tell whether
// presentation has changed yet.
Reply set_vsync(const IpcCall& call, DispatchRuntime& runtime) {
    auto enabled = call.args.boolean(call.command, "enabled");
    if (!enabled) return fail_with(enabled);
    auto presenter = presenter_of(call, runtime);
    if (!presenter) return fail_with(presenter);
    (*presenter)->set_vsync_wanted(*enabled);
    return null_answer();
}

// All rows are Main, so these bodies run on the thread that dispatches the call and should stay
// short.
constexpr CommandRow kRows[] = {
    {"stream_set_surface", Runs::Main, set_surface},
    {"stream_prepare_surface", Runs::Main, prepare_surface},
    {"stream_hide_surface", Runs::Main, hide_surface},
    {"stream_set_overlay", Runs::Main, set_overlay},
    {"stream_clear_overlay", Runs::Main, clear_overlay},
    {"stream_set_fullscreen", Runs::Main, set_fullscreen},
    {"stream_hold_fullscreen", Runs::Main, hold_fullscreen},
    {"stream_set_vsync", Runs::Main, set_vsync},
};

}  // namespace

std::span<const CommandRow> surface_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
