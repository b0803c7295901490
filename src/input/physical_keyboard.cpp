// The modifier keys as the X server has them, past SDL's own bookkeeping.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "input/input_capture.h"

namespace pelsar::stream {
namespace {

// Asks the X server anew on each call and keeps no key state of its own, so an answer cannot go
// stale between calls.
class X11Keyboard final : public PhysicalKeyboard {
  public:
    bool down(PhysicalKey key) const override {
        GdkDisplay* gdk = gdk_display_get_default();
        // Without a default display, or on one that is not X11 such as Wayland, every key reads as
        // up.
        if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return false;
        Display* d = gdk_x11_display_get_xdisplay(gdk);
        char keys[32] = {};
        // Fills 256 bits, one for each keycode, set while that key is held.
        XQueryKeymap(d, keys);
        auto pressed = [&](KeySym sym) {
            const KeyCode code = XKeysymToKeycode(d, sym);
            // Keycode 0 means the keysym is on no key of the current layout. Otherwise keycode 50,
            // for example, is byte 6, bit 2.
            return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
        };
        switch (key) {
            case PhysicalKey::LeftShift:
                return pressed(XK_Shift_L);
            case PhysicalKey::RightShift:
                return pressed(XK_Shift_R);
            case PhysicalKey::LeftCtrl:
                return pressed(XK_Control_L);
            case PhysicalKey::RightCtrl:
                return pressed(XK_Control_R);
            case PhysicalKey::LeftAlt:
                return pressed(XK_Alt_L);
            // AltGr is right Alt on layouts that make it ISO_Level3_Shift.
            case PhysicalKey::RightAlt:
                return pressed(XK_Alt_R) || pressed(XK_ISO_Level3_Shift);
            case PhysicalKey::LeftWin:
                return pressed(XK_Super_L);
            case PhysicalKey::RightWin:
                return pressed(XK_Super_R);
        }
        return false;
    }
};

}  // namespace

// Callers share one instance, created on the first call.
std::shared_ptr<PhysicalKeyboard> x11_physical_keyboard() {
    static auto keyboard = std::make_shared<X11Keyboard>();
    return keyboard;
}

}  // namespace pelsar::stream
