// Input capture over a recording connection: what each scope sends, hotkeys,
// wheel, gamepads, the keypad and scope changes.
#include <gtest/gtest.h>

#include <set>

#include "connection/recording_connection.h"
#include "input/input_capture.h"
#include "tessaline-common/host/log_capture.h"

using namespace pelsar;
using namespace pelsar::stream;
using pelsar::testing::RecordingConnection;
using pelsar::testing::SendLog;
using Lines = std::vector<std::string>;

namespace {

// SDL modifier bits as they arrive in a key event. kLAlt is such a bit, while kLAltKey further
// down is the scancode of the key itself.
constexpr std::uint16_t kLAlt = 0x100, kRAlt = 0x200, kLCtrl = 0x40, kRCtrl = 0x80, kLShift = 0x1;
// SDL scancodes, which differ from the key codes in the expected lines: kA is 4 here and goes out
// as 0x41.
constexpr int kA = 4, kD = 7, kF = 9, kH = 11, kK = 14, kQ = 20, kX = 27, kS = 22;
constexpr int kDelete = 76, kF4 = 61, kUp = 82, kRight = 79, kLeft = 80, kLAltKey = 226;

// Holds the keys a test declares physically down. It is independent of the modifiers in the
// events, so a test can make the two disagree.
class FakeKeyboard final : public PhysicalKeyboard {
  public:
    bool down(PhysicalKey key) const override { return held.count(key) > 0; }
    std::set<PhysicalKey> held;
};

// An InputCapture wired to a recording connection, with shared settings, cursor and keyboard that
// a test can change while it runs. The hotkey callback keeps a pointer to this object, so a Rig
// must not be moved.
struct Rig {
    explicit Rig(InputScope scope = InputScope::Full, bool fullscreen = true,
                 bool refuse_high_res = false) {
        // The scope and the connection are in place before the capture is created, so it starts
        // out with a live stream.
        settings->set_scope(scope_name(scope));
        slot->store(std::make_unique<RecordingConnection>(sends, refuse_high_res));
        capture = std::make_unique<InputCapture>(
            slot, settings, cursor, [this](const std::string& t) { hotkeys.push_back(t); },
            [](bool) {}, keyboard);
        capture->set_fullscreen(fullscreen);
        capture->set_relative_mode(fullscreen);
        capture->set_capture(true);
        // Drops whatever the setup itself sent, so a test sees only the results of its own events.
        sends->clear();
    }
    // Returns the lines sent since the last call and forgets them, so each expectation covers just
    // the events in between.
    Lines take() {
        Lines l = sends->lines();
        sends->clear();
        return l;
    }
    void key(int scancode, std::uint16_t mod = 0, bool down = true, bool repeat = false) {
        capture->handle_event(input::Key{scancode, mod, down, repeat});
    }
    // The release carries the same modifiers as the press. Tests where the modifier goes up first
    // call key() twice instead.
    void tap(int scancode, std::uint16_t mod = 0) {
        key(scancode, mod, true);
        key(scancode, mod, false);
    }
    std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
    std::shared_ptr<InputSettings> settings = std::make_shared<InputSettings>();
    std::shared_ptr<HostCursor> cursor = std::make_shared<HostCursor>();
    std::shared_ptr<SendLog> sends = std::make_shared<SendLog>();
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::vector<std::string> hotkeys;
    // Declared after hotkeys, so it is destroyed before the vector its callback writes to.
    std::unique_ptr<InputCapture> capture;
};

}  // namespace

TEST(InputCapture, EachScopeSendsItsShare) {
    struct Case {
        InputScope scope;
        Lines expect;
    } cases[] = {
        {InputScope::View, {}},
        {InputScope::Gamepad, {"arrival 0 0x1 0 0x3ff7ff 3", "state 0 0x1 0x1000 0 0 0 0 0 0"}},
        {InputScope::Full,
         {"key 0x41 3 0", "key 0x41 4 0", "button 7 1", "move 3 -2", "hiscroll 120",
          "arrival 0 0x1 0 0x3ff7ff 3", "state 0 0x1 0x1000 0 0 0 0 0 0"}},
    };
    for (const Case& c : cases) {
        Rig rig(c.scope);
        rig.tap(kA);
        rig.capture->handle_event(input::Button{1, true});
        rig.capture->handle_event(input::Motion{10, 10, 3, -2});
        rig.capture->handle_event(input::Wheel{0, 1});
        rig.capture->handle_event(input::PadAdded{7});
        rig.capture->handle_event(input::PadButton{7, 0, true});
        EXPECT_EQ(rig.take(), c.expect) << scope_name(c.scope);
    }
}

TEST(InputCapture, PhysicalModifiersAreSentAndAMismatchLoggedOnce) {
    LogCapture log;
    Rig rig;
    // The events claim Ctrl while the keyboard holds Shift and Win. The sent modifiers are 9, that
    // is 1 for Shift plus 8 for Win, so the keyboard wins and Ctrl is absent.
    rig.keyboard->held = {PhysicalKey::LeftShift, PhysicalKey::RightWin};
    rig.key(kA, kLCtrl);
    rig.key(kA, kLCtrl, true, true);  // repeats go as further key-downs
    EXPECT_EQ(rig.take(), (Lines{"key 0x41 3 9", "key 0x41 3 9"}));
    int lines = 0;
    for (const auto& e : log.events())
        if (e.message.starts_with("SDL'in değiştirici durumu")) ++lines;
    // Two events disagreed with the keyboard, yet only one line may be logged.
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(
        log.has_message("SDL'in değiştirici durumu klavyeyle uyuşmuyor (SDL: Ctrl, "
                        "klavye: Shift+Win); makineye klavyeninki gidiyor"));
    rig.key(0x66);  // unmapped: nothing
    EXPECT_EQ(rig.take(), Lines{});
}

TEST(Hotkey, OrderAndConditions) {
    struct Case {
        const char* name;
        bool fullscreen;
        int scancode;
        std::uint16_t mods;
        std::uint8_t lease_count;
        std::vector<std::string> hotkeys;
        Lines sends;
    } cases[] = {
        {"alt+q fullscreen", true, kQ, kLAlt, 0, {"exit-fullscreen"}, {}},
        {"alt+q embedded is forwarded", false, kQ, kLAlt, 0, {}, {"key 0x51 3 0", "key 0x51 4 0"}},
        {"alt+f fullscreen", true, kF, kLAlt, 0, {"exit-fullscreen"}, {}},
        {"alt+f embedded", false, kF, kLAlt, 0, {"enter-fullscreen"}, {}},
        {"right alt+f is forwarded", true, kF, kRAlt, 0, {}, {"key 0x46 3 0", "key 0x46 4 0"}},
        {"ctrl+alt+f is forwarded",
         true,
         kF,
         kLAlt | kLCtrl,
         0,
         {},
         {"key 0x46 3 0", "key 0x46 4 0"}},
        {"alt+shift+k toggles", true, kK, kLAlt | kLShift, 0, {"keypad-toggle"}, {}},
        {"right alt+k is forwarded", true, kK, kRAlt, 0, {}, {"key 0x4b 3 0", "key 0x4b 4 0"}},
        {"alt+1 with count 1 is forwarded",
         true,
         30,
         kLAlt,
         1,
         {},
         {"key 0x31 3 0", "key 0x31 4 0"}},
        {"alt+3 with count 3", true, 32, kLAlt, 3, {"switch-lease-3"}, {}},
        {"alt+4 with count 3 is forwarded",
         true,
         33,
         kLAlt,
         3,
         {},
         {"key 0x34 3 0", "key 0x34 4 0"}},
        {"alt+f4 embedded is taken", false, kF4, kRAlt, 0, {}, {}},
        {"alt+f4 fullscreen is forwarded",
         true,
         kF4,
         kLAlt,
         0,
         {},
         {"key 0x73 3 0", "key 0x73 4 0"}},
        {"ctrl+alt+del", true, kDelete, kRAlt | kRCtrl, 0, {}, {}},
        {"alt+h without an overlay is forwarded",
         true,
         kH,
         kLAlt,
         0,
         {},
         {"key 0x48 3 0", "key 0x48 4 0"}},
        {"alt+x without a transfer is forwarded",
         true,
         kX,
         kLAlt,
         0,
         {},
         {"key 0x58 3 0", "key 0x58 4 0"}},
    };
    // Each row presses, repeats and releases one key. A taken hotkey must fire once and send
    // nothing, not even the key-up; a forwarded one must reach the host as down, down, up.
    for (const Case& c : cases) {
        Rig rig(InputScope::Full, c.fullscreen);
        // The count limits which digits are hotkeys: with 3, Alt+3 switches and Alt+4 is
        // forwarded. With a count of 1 there is nothing to switch to, so even Alt+1 is forwarded.
        rig.settings->set_lease_switch_count(c.lease_count);
        // The embedded surface believes only the keys the keyboard confirms.
        if (c.mods & kLAlt) rig.keyboard->held.insert(PhysicalKey::LeftAlt);
        if (c.mods & kRAlt) rig.keyboard->held.insert(PhysicalKey::RightAlt);
        if (c.mods & kLCtrl) rig.keyboard->held.insert(PhysicalKey::LeftCtrl);
        if (c.mods & kRCtrl) rig.keyboard->held.insert(PhysicalKey::RightCtrl);
        auto expected_sends = c.sends;
        // Forwarded keys carry the physical modifiers.
        for (auto& line : expected_sends) {
            std::uint8_t m = 0;
            if (c.mods & (kLAlt | kRAlt)) m |= 4;
            if (c.mods & (kLCtrl | kRCtrl)) m |= 2;
            if (c.mods & kLShift) m |= 0;  // shift is not held on the fake keyboard
            // The table ends each line with a placeholder 0, replaced here by the real modifiers.
            // For Ctrl+Alt+F m is 4 + 2, so "key 0x46 3 0" becomes "key 0x46 3 6".
            line = line.substr(0, line.size() - 1) + std::to_string(m);
        }
        rig.key(c.scancode, c.mods, true);
        rig.key(c.scancode, c.mods, true, true);
        rig.key(c.scancode, c.mods, false);
        EXPECT_EQ(rig.hotkeys, c.hotkeys) << c.name;
        Lines got = rig.take();
        if (!expected_sends.empty()) {
            // The repeat is forwarded as a second key-down.
            expected_sends.insert(expected_sends.begin() + 1, expected_sends[0]);
        }
        EXPECT_EQ(got, expected_sends) << c.name;
    }
}

// The release no longer carries Alt, so the capture has to remember that it took the press of this
// key. A stray key-up would otherwise reach the host.
TEST(Hotkey, KeyUpAfterTheModifierWentUpIsStillTaken) {
    Rig rig;
    rig.key(kK, kLAlt);
    rig.key(kK, 0, false);  // Alt was released first
    EXPECT_EQ(rig.hotkeys, std::vector<std::string>{"keypad-toggle"});
    EXPECT_EQ(rig.take(), Lines{});
    rig.tap(kK);  // the next plain K goes out
    EXPECT_EQ(rig.take(), (Lines{"key 0x4b 3 0", "key 0x4b 4 0"}));
}

// In fullscreen the same event fires the hotkey even though the fake keyboard holds nothing, as
// the test above shows. Embedded, the unconfirmed Alt is dropped, and K goes out as a plain key.
TEST(Hotkey, EmbeddedSurfaceDropsAltTheKeyboardDoesNotConfirm) {
    Rig rig(InputScope::Full, false);
    rig.key(kK, kLAlt);  // SDL says left Alt, the keyboard says no
    EXPECT_TRUE(rig.hotkeys.empty());
    EXPECT_EQ(rig.take(), Lines{"key 0x4b 3 0"});
}

TEST(Hotkey, ReleaseHeldInputAndCtrlAltDelLoggedOnce) {
    LogCapture log;
    Rig rig;
    rig.key(kLAltKey, kLAlt);  // left Alt is held at the host
    rig.key(kA);
    // Discards the two key-downs, leaving left Alt and A held at the host when the hotkey comes.
    rig.take();
    rig.key(kQ, kLAlt);
    // A left Ctrl tap so the host sees no lone Alt, then the held keys go up.
    EXPECT_EQ(rig.take(), (Lines{"key 0xa2 3 0", "key 0xa2 4 0", "key 0x41 4 0", "key 0xa4 4 0"}));
    // Press, repeat and release of Ctrl+Alt+Del are all kept from the host, and the three events
    // together log one line.
    rig.key(kDelete, kLAlt | kLCtrl);
    rig.key(kDelete, kLAlt | kLCtrl, true, true);
    rig.key(kDelete, kLAlt | kLCtrl, false);
    EXPECT_EQ(rig.take(), Lines{});
    int lines = 0;
    for (const auto& e : log.events())
        if (e.message == "Ctrl+Alt+Del makineye iletilmedi") ++lines;
    EXPECT_EQ(lines, 1);
}

TEST(Hotkey, TransfersAndWaitingForAStream) {
    int downloads = 0, cancels = 0;
    std::uint32_t offered = 2;
    bool sending = false;
    Rig rig;
    // The four callbacks are, in order, the number of files on offer, whether a transfer runs,
    // start a download and cancel. They refer to the locals above, which are declared before the
    // rig and so outlive it.
    rig.settings->set_transfer_controls({[&] { return offered; }, [&] { return sending; },
                                         [&] { ++downloads; }, [&] { ++cancels; }});
    // Two files are on offer and no transfer runs, so Alt+D starts a download instead of reaching
    // the host.
    rig.tap(kD, kLAlt);
    EXPECT_EQ(downloads, 1);
    sending = true;
    rig.tap(kD, kLAlt);  // a transfer runs: forwarded
    rig.tap(kX, kLAlt);
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(rig.take(), (Lines{"key 0x44 3 0", "key 0x44 4 0"}));
    rig.settings->set_transfer_controls({});

    // No live stream: only fullscreen exit and lease switches work.
    rig.settings->set_lease_switch_count(2);
    // Taking the connection out of the slot and dropping it leaves the capture with no live
    // stream.
    rig.slot->take();
    rig.key(kQ, kLAlt);
    rig.key(31, kLAlt);
    rig.key(kK, kLAlt);
    // Scancode 31 is the digit 2, within the count of 2. Alt+K leaves no entry, because the keypad
    // toggle needs a live stream.
    EXPECT_EQ(rig.hotkeys, (std::vector<std::string>{"exit-fullscreen", "switch-lease-2"}));
    EXPECT_TRUE(rig.capture->take_exit_fullscreen_request());
    Rig embedded(InputScope::Full, false);
    embedded.slot->take();
    embedded.key(kQ, kLAlt);
    EXPECT_TRUE(embedded.hotkeys.empty());
}

TEST(Hotkey, ScreenHotkeysLiveAndWhileAStreamIsAwaited) {
    struct Case {
        bool live, fullscreen;
        int scancode;
        std::vector<std::string> hotkeys;
        std::string log;  // empty: nothing logged
    } cases[] = {
        {true, true, kQ, {"exit-fullscreen"}, "tam ekrandan çıkış kısayolu (Alt+Q)"},
        {true, true, kF, {"exit-fullscreen"}, "tam ekrandan çıkış kısayolu (Alt+F)"},
        {true, false, kF, {"enter-fullscreen"}, "tam ekrana giriş kısayolu (Alt+F)"},
        {true, true, 31, {"switch-lease-2"}, "kiralama geçiş kısayolu (Alt+2)"},
        {false, true, kQ, {"exit-fullscreen"}, "tam ekrandan çıkış kısayolu (yayın beklenirken)"},
        {false, true, kF, {"exit-fullscreen"}, "tam ekrandan çıkış kısayolu (yayın beklenirken)"},
        {false, true, 31, {"switch-lease-2"}, "kiralama geçiş kısayolu (Alt+2, yayın beklenirken)"},
        {false, true, 32, {}, ""},  // beyond the count
        {false, false, kF, {}, ""},
        {false, false, 31, {}, ""},
    };
    // The log and the rig are made anew for each row, so the counts of lines and hotkeys start
    // from zero.
    for (const Case& c : cases) {
        LogCapture log;
        Rig rig(InputScope::Full, c.fullscreen);
        rig.settings->set_lease_switch_count(2);
        // Alt is physically held, so the embedded rows fail or succeed by their own conditions and
        // not because the modifier was unconfirmed.
        rig.keyboard->held.insert(PhysicalKey::LeftAlt);
        if (!c.live) rig.slot->take();
        rig.key(c.scancode, kLAlt);
        rig.key(c.scancode, kLAlt, true, true);
        rig.key(c.scancode, kLAlt, false);
        const std::string what = std::string(c.live ? "live " : "awaited ") +
                                 (c.fullscreen ? "fullscreen " : "embedded ") +
                                 std::to_string(c.scancode);
        EXPECT_EQ(rig.hotkeys, c.hotkeys) << what;
        // The request flag has to agree with the callback: set when the row left fullscreen, clear
        // when it switched leases, entered fullscreen or did nothing.
        EXPECT_EQ(rig.capture->take_exit_fullscreen_request(),
                  !c.hotkeys.empty() && c.hotkeys[0] == "exit-fullscreen")
            << what;
        int hotkey_lines = 0;
        for (const auto& e : log.events())
            if (e.message.find("kısayolu") != std::string::npos) ++hotkey_lines;
        // The repeat must not log a second line, and a row without a hotkey must log none.
        EXPECT_EQ(hotkey_lines, c.log.empty() ? 0 : 1) << what;
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has_message(c.log)) << what;
        }
        EXPECT_EQ(rig.take(), Lines{}) << what;
    }
}

TEST(InputCapture, WheelFallsBackToNotches) {
    Rig rig;
    // High-resolution wheel amounts are 120 per step: 0.5 gives 60, and -1.0 on the horizontal
    // axis gives -120.
    rig.capture->handle_event(input::Wheel{0, 0.5f});
    rig.capture->handle_event(input::Wheel{-1.0f, 0});
    EXPECT_EQ(rig.take(), (Lines{"hiscroll 60", "hihscroll -120"}));
    // This connection refuses high-resolution scrolling, so the capture falls back to whole
    // notches, and half a step goes out as 1 on each axis.
    Rig refused(InputScope::Full, true, true);
    refused.capture->handle_event(input::Wheel{0.5f, 0.5f});
    EXPECT_EQ(refused.take(), (Lines{"scroll 1", "hscroll 1"}));
}

TEST(InputCapture, GamepadMasksRenumberingAxesAndTriggers) {
    Rig rig;
    // There are 16 slots, so the seventeenth pad is not added and sends no arrival. The mask has
    // one bit per slot, which gives 0xFFFF when full; the third arrival carries 0x7, for slots 0
    // to 2.
    for (int id = 0; id < 17; ++id) rig.capture->handle_event(input::PadAdded{id});
    EXPECT_EQ(rig.capture->gamepads().size(), 16u);
    EXPECT_EQ(rig.capture->active_mask(), 0xFFFF);
    Lines arrivals = rig.take();
    ASSERT_EQ(arrivals.size(), 16u);
    EXPECT_EQ(arrivals[2], "arrival 2 0x7 0 0x3ff7ff 3");
    for (int id = 3; id < 16; ++id) rig.capture->handle_event(input::PadRemoved{id});
    rig.take();
    // Pads 0, 1 and 2 are left. Removing pad 0 moves the others down to slots 0 and 1, so the mask
    // becomes 0x3, and slot 0 now stands for pad 1.
    rig.capture->handle_event(input::PadRemoved{0});
    EXPECT_EQ(rig.take(), Lines{"state 0 0x3 0x0 0 0 0 0 0 0"});
    EXPECT_EQ(rig.capture->gamepads()[0].id, 1);  // renumbered
    struct Case {
        std::uint8_t axis;
        std::int16_t value;
        const char* state;
    } cases[] = {
        {1, -32768, "state 0 0x3 0x0 0 0 0 32767 0 0"},
        {0, -32768, "state 0 0x3 0x0 0 0 -32768 32767 0 0"},
        {0, 1499, "state 0 0x3 0x0 0 0 0 32767 0 0"},
        {1, -1499, "state 0 0x3 0x0 0 0 0 0 0 0"},
        {3, 20000, "state 0 0x3 0x0 0 0 0 0 0 -20000"},
        {4, 32767, "state 0 0x3 0x0 255 0 0 0 0 -20000"},
        {5, -5, "state 0 0x3 0x0 255 0 0 0 0 -20000"},
    };
    // The rows build on each other, because the pad keeps its earlier axis values. After the
    // button mask the state lists left trigger, right trigger, left x, left y, right x, right y.
    // Vertical axes are negated, and -32768 becomes 32767 because 32768 does not fit in 16 bits. A
    // small stick value such as 1499 counts as 0, on its own axis only. Triggers are scaled so
    // that 32767 gives 255, and a negative value gives 0.
    for (const Case& c : cases) {
        rig.capture->handle_event(input::PadAxis{1, c.axis, c.value});
        EXPECT_EQ(rig.take(), Lines{c.state});
    }
    // Events name a pad by its id, while the sent state names its slot: pad 2 now sits in slot 1.
    rig.capture->handle_event(input::PadButton{2, 11, true});  // dpad up on slot 1
    rig.capture->handle_event(input::PadButton{2, 21, true});  // out of range: ignored
    EXPECT_EQ(rig.take(), Lines{"state 1 0x3 0x1 0 0 0 0 0 0"});
}

TEST(Keypad, EachControlAloneDrivesWhatItsNameSays) {
    // Both directions use 32767, so a keypad stick deflects equally far either way and does not
    // reach -32768.
    constexpr std::int16_t kFull = 32767;
    struct Case {
        const char* name;
        int index;
        PadState state;  // buttons, lsx, lsy, rsx, rsy, lt, rt
    } cases[] = {
        {"leftUp", 0, {0, 0, kFull, 0, 0, 0, 0}},
        {"leftDown", 1, {0, 0, -kFull, 0, 0, 0, 0}},
        {"leftLeft", 2, {0, -kFull, 0, 0, 0, 0, 0}},
        {"leftRight", 3, {0, kFull, 0, 0, 0, 0, 0}},
        {"rightUp", 4, {0, 0, 0, 0, kFull, 0, 0}},
        {"rightDown", 5, {0, 0, 0, 0, -kFull, 0, 0}},
        {"rightLeft", 6, {0, 0, 0, -kFull, 0, 0, 0}},
        {"rightRight", 7, {0, 0, 0, kFull, 0, 0, 0}},
        {"a", 8, {0x1000}},
        {"b", 9, {0x2000}},
        {"x", 10, {0x4000}},
        {"y", 11, {0x8000}},
        {"lb", 12, {0x100}},
        {"rb", 13, {0x200}},
        {"lt", 14, {0, 0, 0, 0, 0, 255, 0}},
        {"rt", 15, {0, 0, 0, 0, 0, 0, 255}},
        {"start", 16, {0x10}},
        {"back", 17, {0x20}},
        {"l3", 18, {0x40}},
        {"r3", 19, {0x80}},
        {"dpadUp", 20, {0x1}},
        {"dpadDown", 21, {0x2}},
        {"dpadLeft", 22, {0x4}},
        {"dpadRight", 23, {0x8}},
        {"halfTilt", 24, {}},  // alone it deflects nothing
    };
    // Checks the name's index and the effect of that index together, since a control moved in only
    // one of the two places would drive something else than its name says.
    for (const Case& c : cases) {
        EXPECT_EQ(keypad_control_index(c.name), c.index) << c.name;
        EXPECT_EQ(keypad_gamepad_state({static_cast<std::uint8_t>(c.index)}), c.state) << c.name;
    }
    // 255 is the answer for an unknown name. Names are case-sensitive, so "A" is unknown although
    // "a" is control 8.
    EXPECT_EQ(keypad_control_index("jump"), 255);
    EXPECT_EQ(keypad_control_index("A"), 255);
}

TEST(Keypad, SticksAndBindings) {
    auto state = [](std::set<std::uint8_t> pressed) { return keypad_gamepad_state(pressed); };
    EXPECT_EQ(state({}), PadState{});
    // A diagonal is scaled to keep the stick on the circle: 32767 / √2 is about 23170 on each
    // axis.
    EXPECT_EQ(state({0, 3}), (PadState{0, 23170, 23170, 0, 0, 0, 0}));
    // Control 24 halves the deflection, also on a diagonal: 23170 / 2 = 11585.
    EXPECT_EQ(state({0, 3, 24}), (PadState{0, 11585, 11585, 0, 0, 0, 0}));
    // Opposite directions cancel each other out.
    EXPECT_EQ(state({2, 3}), PadState{});
    EXPECT_EQ(state({1}), (PadState{0, 0, -32767, 0, 0, 0, 0}));
    // Half of -32767 is -16383.5, which is rounded away from zero to -16384.
    EXPECT_EQ(state({6, 24}), (PadState{0, 0, 0, -16384, 0, 0, 0}));
    // Buttons combine as bits, 0x1000 + 0x200 + 0x8 = 0x1208, while control 14 sets the left
    // trigger to 255 and leaves the buttons alone.
    EXPECT_EQ(state({8, 13, 14, 23}), (PadState{0x1208, 0, 0, 0, 0, 255, 0}));

    const KeypadMap defaults = default_keypad_bindings();
    EXPECT_EQ(defaults.size(), 25u);
    EXPECT_EQ(defaults.at(224), 14);  // ControlLeft drives the left trigger
    // The unknown control "jump" and the keys Escape and NumpadEnter are left out. KeyS is bound
    // twice and the later entry wins, so scancode 22 drives b (9). Digit0 and Numpad0 are separate
    // keys, 39 and 98.
    auto map = build_keypad_map({{"jump", "KeyJ"},
                                 {"a", "Escape"},
                                 {"a", "KeyS"},
                                 {"b", "KeyS"},
                                 {"x", "Digit0"},
                                 {"y", "Numpad0"},
                                 {"lb", "NumpadEnter"}});
    EXPECT_EQ(map, (KeypadMap{{22, 9}, {39, 10}, {98, 11}}));
}

TEST(Keypad, DrivesTheVirtualGamepad) {
    Rig rig;
    for (int id = 0; id < 16; ++id) rig.capture->handle_event(input::PadAdded{id});
    rig.capture->set_keypad(true, default_keypad_bindings());  // no room: no virtual pad
    EXPECT_EQ(rig.capture->gamepads().size(), 16u);
    Rig one;
    one.capture->set_keypad(true, default_keypad_bindings());
    // The virtual pad's arrival ends in 1, where a physical pad's ends in 3.
    EXPECT_EQ(one.take(), Lines{"arrival 0 0x1 0 0x3ff7ff 1"});
    one.key(kUp);
    one.key(kUp, 0, true, true);  // a repeat sends nothing
    one.key(kRight);
    one.key(kUp, 0, false);
    one.key(0xE0, kLCtrl);  // left Ctrl is the left trigger, never a key at the host
    // Five key events give four states, as the repeat changes nothing. Up alone is 32767, Up with
    // Right is 23170 on both axes, and letting Up go returns Right to the full 32767.
    EXPECT_EQ(one.take(),
              (Lines{"state 0 0x1 0x0 0 0 0 32767 0 0", "state 0 0x1 0x0 0 0 23170 23170 0 0",
                     "state 0 0x1 0x0 0 0 32767 0 0 0", "state 0 0x1 0x0 255 0 32767 0 0 0"}));
    one.capture->set_keypad(false, default_keypad_bindings());
    // Switching the keypad off sends a neutral state whose mask no longer has the pad's bit, which
    // is how the removal reaches the host.
    EXPECT_EQ(one.take(), Lines{"state 0 0x0 0x0 0 0 0 0 0 0"});
    // In scope "gamepad" an unbound key sends nothing.
    Rig pad(InputScope::Gamepad);
    pad.key(kA);
    EXPECT_EQ(pad.take(), Lines{});
}

TEST(Keypad, EnabledWithoutAStreamArrivesWithTheNext) {
    Rig rig;
    // Keeps the connection aside, so the slot is empty while the keypad is enabled and no pad can
    // be announced yet.
    auto connection = rig.slot->take();
    rig.capture->set_keypad(true, default_keypad_bindings());
    EXPECT_TRUE(rig.capture->gamepads().empty());
    rig.slot->store(std::move(connection));
    // Must follow the store: the arrival and the neutral state go out through the connection that
    // is in the slot at that moment.
    rig.capture->reset_for_new_stream();
    EXPECT_EQ(rig.take(), (Lines{"arrival 0 0x1 0 0x3ff7ff 1", "state 0 0x1 0x0 0 0 0 0 0 0"}));
    rig.key(kLeft);
    EXPECT_EQ(rig.take(), Lines{"state 0 0x1 0x0 0 0 -32767 0 0 0"});
}

TEST(InputCapture, ScopeChangesSendNeutralStates) {
    Rig rig;
    rig.capture->handle_event(input::PadAdded{5});
    rig.capture->handle_event(input::PadButton{5, 0, true});
    rig.key(kA);
    rig.capture->handle_event(input::Button{1, true});
    rig.take();
    // Leaving the full scope releases the held key and mouse button, so nothing stays pressed at
    // the host. The pad is still in scope and sends nothing new.
    rig.capture->set_scope(InputScope::Gamepad);
    EXPECT_EQ(rig.take(), (Lines{"key 0x41 4 0", "button 8 1"}));
    // Now the pad goes out of scope too: a neutral state with an empty mask takes it away.
    rig.capture->set_scope(InputScope::View);
    EXPECT_EQ(rig.take(), Lines{"state 0 0x0 0x0 0 0 0 0 0 0"});
    rig.capture->handle_event(input::PadButton{5, 1, true});  // tracked, not sent
    EXPECT_EQ(rig.take(), Lines{});
    // The pad is announced again with its current buttons, 0x1000 from before the change plus
    // 0x2000 pressed while only viewing, hence 0x3000.
    rig.capture->set_scope(InputScope::Full);
    EXPECT_EQ(rig.take(), (Lines{"arrival 0 0x1 0 0x3ff7ff 3", "state 0 0x1 0x3000 0 0 0 0 0 0"}));
}

TEST(InputCapture, HostCursorLearningAndMotionLimits) {
    Rig rig(InputScope::Full, false);
    rig.capture->set_video_size(1920, 1080);
    // The picture is half the size of the video in each direction, so distances in the window
    // count double at the host.
    rig.capture->set_picture(0, 0, 960, 540);
    rig.cursor->set_visible(false);
    rig.capture->handle_event(input::Motion{100, 100, 5, 5});  // learns only
    // While the host cursor is hidden, relative moves are derived from successive positions: (110
    // - 100, 105 - 100) is (10, 5), doubled to 20 and 10.
    rig.capture->handle_event(input::Motion{110, 105, 10, 5});
    EXPECT_EQ(rig.take(), Lines{"move 20 10"});
    rig.cursor->set_visible(true);
    // With a visible cursor the absolute position is sent together with the picture size, and the
    // shared cursor stores it in video pixels, 480 × 2 and 270 × 2.
    rig.capture->handle_event(input::Motion{480, 270, 0, 0});
    EXPECT_EQ(rig.take(), Lines{"position 480 270 960 540"});
    EXPECT_EQ(rig.cursor->position(), (HostCursor::Position{960, 540}));
    Rig fullscreen;
    // Relative moves are clamped to the signed 16-bit range, so a large jump does not wrap round
    // and change direction.
    fullscreen.capture->handle_event(input::Motion{0, 0, 40000, -40000});
    EXPECT_EQ(fullscreen.take(), Lines{"move 32767 -32768"});
    // With no direction given the point goes to the nearest edge, here x = 0. With a direction to
    // the right it goes to the last pixel, 99 in a width of 100.
    EXPECT_EQ(project_to_picture_edge(10, 50, 0, 0, 100, 100), (std::pair{0.0f, 50.0f}));
    EXPECT_EQ(project_to_picture_edge(50, 50, 1, 0, 100, 100), (std::pair{99.0f, 50.0f}));
}
