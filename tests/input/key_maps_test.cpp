// The key maps walked entry by entry against the codes the host and the page use, written here as
// plain numbers so a wrong name in the tables shows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "input/key_maps.h"

using namespace pelsar::stream;

namespace {

// Runs of scancodes and the virtual key of the first; the rest follow in order.
struct KeyRun {
    // `last` is inclusive, so a key on its own has `first` equal to `last`. A run fits only where
    // both numberings climb together: {4, 29, 0x41} stands for 4 to 0x41 up to 29 to 0x5A.
    int first, last, vk;
};
// Digits take two entries because the numberings place zero differently: scancodes 30 to 38 give
// 0x31 to 0x39, then scancode 39 goes back to 0x30. The keypad digits at 89 to 98 split the same
// way.
constexpr KeyRun kHostKeys[] = {
    {4, 29, 0x41},    {30, 38, 0x31},   {39, 39, 0x30},   {40, 40, 0x0D},   {88, 88, 0x0D},
    {158, 158, 0x0D}, {41, 41, 0x1B},   {42, 42, 0x08},   {43, 43, 0x09},   {44, 44, 0x20},
    {45, 45, 0xBD},   {46, 46, 0xBB},   {47, 47, 0xDB},   {48, 48, 0xDD},   {49, 49, 0xDC},
    {50, 50, 0xDC},   {51, 51, 0xBA},   {52, 52, 0xDE},   {53, 53, 0xC0},   {54, 54, 0xBC},
    {55, 55, 0xBE},   {56, 56, 0xBF},   {57, 57, 0x14},   {58, 69, 0x70},   {70, 70, 0x2C},
    {71, 71, 0x91},   {72, 72, 0x13},   {73, 73, 0x2D},   {74, 74, 0x24},   {75, 75, 0x21},
    {76, 76, 0x2E},   {77, 77, 0x23},   {78, 78, 0x22},   {79, 79, 0x27},   {80, 80, 0x25},
    {81, 81, 0x28},   {82, 82, 0x26},   {83, 83, 0x90},   {84, 84, 0x6F},   {85, 85, 0x6A},
    {86, 86, 0x6D},   {87, 87, 0x6B},   {89, 97, 0x61},   {98, 98, 0x60},   {99, 99, 0x6E},
    {100, 100, 0xE2}, {101, 101, 0x5D}, {118, 118, 0x5D}, {104, 115, 0x7C}, {127, 127, 0xAD},
    {128, 128, 0xAF}, {129, 129, 0xAE}, {224, 224, 0xA2}, {225, 225, 0xA0}, {226, 226, 0xA4},
    {227, 227, 0x5B}, {228, 228, 0xA3}, {229, 229, 0xA1}, {230, 230, 0xA5}, {231, 231, 0x5C},
};

}  // namespace

TEST(KeyMaps, VirtualKeysAreTheHostsAndEachScancodeIsMappedOnce) {
    std::map<int, int> expected;
    // Spreads the runs into single pairs, so {58, 69, 0x70} ends with 69 at 0x7B. A scancode
    // listed in two runs would overwrite its earlier value without notice here.
    for (const KeyRun& r : kHostKeys)
        for (int sc = r.first; sc <= r.last; ++sc) expected[sc] = r.vk + (sc - r.first);
    // Checks the list above before it judges the table: an overlap or a lost run changes the size.
    ASSERT_EQ(expected.size(), 123u);

    std::map<int, int> table;
    std::map<int, std::vector<int>> by_vk;
    for (const ScancodeVk& e : scancode_vk_table()) {
        // `emplace` refuses a key it already holds, which is how a repeated scancode shows. The
        // lookup function is checked on the same entry, so the table and the function cannot drift
        // apart.
        EXPECT_TRUE(table.emplace(e.scancode, e.vk).second) << "scancode twice: " << e.scancode;
        EXPECT_EQ(scancode_to_vk(e.scancode), e.vk) << e.scancode;
        by_vk[e.vk].push_back(e.scancode);
    }
    EXPECT_EQ(table, expected);
    // Runs from below zero to past the highest mapped code, 231, and so also meets the gaps inside
    // the range, such as 102, 103, 116 and 117. Those must give no value at all.
    for (int sc = -5; sc < 300; ++sc) {
        if (!expected.count(sc)) {
            EXPECT_FALSE(scancode_to_vk(sc)) << sc;
        }
    }

    // Only these keys share a virtual key; any other collision is a slip in the table.
    std::map<int, std::vector<int>> shared;
    for (const auto& [vk, scancodes] : by_vk)
        if (scancodes.size() > 1) shared[vk] = scancodes;
    // The lists compare in table order, so the table has to name 40 before 88 before 158.
    EXPECT_EQ(shared, (std::map<int, std::vector<int>>{
                          {0x0D, {40, 88, 158}}, {0x5D, {101, 118}}, {0xDC, {49, 50}}}));
}

TEST(KeyMaps, KeyboardCodesTheKeypadAccepts) {
    // Holds the codes listed by name; letters, digits and keypad digits are left to the runs
    // checked further down.
    const std::map<std::string_view, int> named = {
        {"Enter", 40},        {"Tab", 43},        {"Space", 44},       {"Backspace", 42},
        {"Minus", 45},        {"Equal", 46},      {"BracketLeft", 47}, {"BracketRight", 48},
        {"Backslash", 49},    {"Semicolon", 51},  {"Quote", 52},       {"Backquote", 53},
        {"Comma", 54},        {"Period", 55},     {"Slash", 56},       {"Insert", 73},
        {"Home", 74},         {"PageUp", 75},     {"End", 77},         {"PageDown", 78},
        {"ArrowRight", 79},   {"ArrowLeft", 80},  {"ArrowDown", 81},   {"ArrowUp", 82},
        {"ControlLeft", 224}, {"ShiftLeft", 225}, {"AltLeft", 226},    {"ControlRight", 228},
        {"ShiftRight", 229},  {"AltRight", 230},
    };
    std::map<std::string_view, int> table;
    std::set<int> scancodes;
    for (const KeyboardCode& k : named_keyboard_codes()) {
        EXPECT_TRUE(table.emplace(k.code, k.scancode).second) << "code twice: " << k.code;
        EXPECT_TRUE(scancodes.insert(k.scancode).second) << "scancode twice: " << k.scancode;
        EXPECT_EQ(keyboard_code_to_scancode(k.code), k.scancode) << k.code;
    }
    EXPECT_EQ(table, named);

    // The ends of the runs and the step where zero follows nine: Digit9 is 38 and Digit0 is 39,
    // Numpad9 is 97 and Numpad0 is 98.
    const std::pair<std::string_view, int> runs[] = {
        {"KeyA", 4},    {"KeyM", 16},    {"KeyZ", 29},    {"Digit1", 30},  {"Digit9", 38},
        {"Digit0", 39}, {"Numpad1", 89}, {"Numpad9", 97}, {"Numpad0", 98},
    };
    for (auto [code, sc] : runs) EXPECT_EQ(keyboard_code_to_scancode(code), sc) << code;
    // Near misses for the run prefixes (nothing after them, a lowercase letter, one letter too
    // many), keys that are not accepted, and a known name in the wrong case.
    for (std::string_view code : {"", "Key", "Keya", "KeyAB", "Digit", "Numpad", "NumpadEnter",
                                  "NumpadAdd", "Escape", "F1", "Delete", "MetaLeft", "enter"})
        EXPECT_FALSE(keyboard_code_to_scancode(code)) << code;
}

TEST(KeyMaps, GamepadButtonsAreTheProtocolsFlags) {
    // SDL's positional numbering: south, east, west, north, back, guide, start, sticks,
    // shoulders, dpad up/down/left/right, misc1, right paddle 1, left paddle 1, right paddle 2,
    // left paddle 2, touchpad.
    const std::map<int, std::uint32_t> expected = {
        {0, 0x1000},   {1, 0x2000},   {2, 0x4000},    {3, 0x8000},    {4, 0x20},     {5, 0x400},
        {6, 0x10},     {7, 0x40},     {8, 0x80},      {9, 0x100},     {10, 0x200},   {11, 0x1},
        {12, 0x2},     {13, 0x4},     {14, 0x8},      {15, 0x200000}, {16, 0x10000}, {17, 0x20000},
        {18, 0x40000}, {19, 0x80000}, {20, 0x100000},
    };
    std::map<int, std::uint32_t> table;
    std::uint32_t all = 0;
    for (const PadButtonFlag& b : pad_button_table()) {
        EXPECT_TRUE(table.emplace(b.sdl_button, b.flag).second) << "button twice: " << b.sdl_button;
        // Clearing the lowest set bit must leave nothing: 0x400 & 0x3FF is 0, while 0x600 & 0x5FF
        // would leave 0x400. A flag of 0 passes here and is caught by the table comparison.
        EXPECT_EQ(b.flag & (b.flag - 1), 0u) << "not one flag: " << b.sdl_button;
        // `all` holds the flags of the buttons before this one, so a shared bit means a flag given
        // twice.
        EXPECT_EQ(all & b.flag, 0u) << "flag twice: " << b.sdl_button;
        all |= b.flag;
        EXPECT_EQ(pad_button_flag(b.sdl_button), b.flag) << b.sdl_button;
    }
    EXPECT_EQ(table, expected);
    // The parts are 0x7FF, 0xF000 and 0x3F0000; bit 0x800 belongs to no button.
    EXPECT_EQ(all, 0x3FF7FFu);  // the supported-buttons mask every arrival announces
    // The values just outside 0 to 20, and one far off, give 0, which changes nothing when it is
    // ORed into a mask.
    for (int button : {-1, 21, 255}) EXPECT_EQ(pad_button_flag(button), 0u) << button;
}
