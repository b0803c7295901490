/*
 * Counts clipboard ownership changes on the X server so a caller can detect one by comparing two
 * numbers. open connects and subscribes through XFixes; sequence then drains the waiting events
 * and returns the count. Nothing here locks, so use one watch from one thread at a time.
 */
#include "platform/clipboard_owner.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace pelsar::platform {

struct ClipboardOwnerWatch::Impl {
    Display* display = nullptr;
    int event_base = 0;
    std::uint32_t count = 1;

    ~Impl() {
        if (display != nullptr) XCloseDisplay(display);
    }
};

ClipboardOwnerWatch::ClipboardOwnerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
ClipboardOwnerWatch::~ClipboardOwnerWatch() = default;

tl::expected<std::unique_ptr<ClipboardOwnerWatch>, std::string> ClipboardOwnerWatch::open() {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (impl->display == nullptr) return tl::unexpected(std::string("X ekranı açılamadı"));
    int error_base = 0;
    if (!XFixesQueryExtension(impl->display, &impl->event_base, &error_base)) {
        return tl::unexpected(std::string("X sunucusunda XFixes yok"));
    }
    const Atom clipboard = XInternAtom(impl->display, "CLIPBOARD", False);
    XFixesSelectSelectionInput(impl->display, DefaultRootWindow(impl->display), clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Xlib buffers requests; flushing starts the subscription now rather than at the first
    // sequence call.
    XFlush(impl->display);
    return std::unique_ptr<ClipboardOwnerWatch>(new ClipboardOwnerWatch(std::move(impl)));
}

std::uint32_t ClipboardOwnerWatch::sequence() {
    // XNextEvent blocks on an empty queue, so XPending is tested each time.
    while (XPending(impl_->display) > 0) {
        XEvent event;
        XNextEvent(impl_->display, &event);
        if (event.type == impl_->event_base + XFixesSelectionNotify) {
            // Zero is skipped on wraparound: 4294967295 is followed by 1.
            if (++impl_->count == 0) impl_->count = 1;
        }
    }
    return impl_->count;
}

}  // namespace pelsar::platform
