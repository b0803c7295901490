/*
 * Turns recorded input packets into typed events and short text lines. A packet starts with a
 * four-byte size and a little-endian magic; the magic selects the layout of the rest, which a
 * bounds-tracking cursor reads field by field. The kind is set only after a layout has been read,
 * so a short or unrecognised packet stays Unknown. The list functions apply this to each record in
 * turn.
 */
#include "input_events.h"

#include <fmt/format.h>

namespace pelsar::fakehost {
namespace {

// A forward-only cursor over a packet it does not own, so the packet must outlive it. The read
// methods do no bounds check: call has() for the whole layout first.
class Reader {
  public:
    explicit Reader(const Bytes& packet) : p_(packet) {}
    bool has(std::size_t n) const { return at_ + n <= p_.size(); }
    std::uint8_t u8() { return p_[at_++]; }
    std::uint16_t le16() {
        const std::uint16_t v = static_cast<std::uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }
    std::uint16_t be16() {
        const std::uint16_t v = static_cast<std::uint16_t>((p_[at_] << 8) | p_[at_ + 1]);
        at_ += 2;
        return v;
    }
    std::uint32_t le32() {
        // The low half is read in its own statement because both reads move the cursor and the
        // operands of | have no fixed evaluation order.
        const std::uint32_t lo = le16();
        return lo | (static_cast<std::uint32_t>(le16()) << 16);
    }
    void skip(std::size_t n) { at_ += n; }

  private:
    const Bytes& p_;
    std::size_t at_ = 0;
};

}  // namespace

InputEvent read_input_event(const Bytes& packet) {
    InputEvent e;
    Reader r(packet);
    // Covers the size and the magic; anything shorter returns with magic still 0.
    if (!r.has(8)) return e;
    r.skip(4);  // size
    e.magic = r.le32();
    // Reinterprets the raw bits as signed: 0xFFFE becomes -2.
    const auto s16 = [](std::uint16_t v) { return static_cast<std::int16_t>(v); };
    switch (e.magic) {
        case 3:
        case 4:
            // From here on has() counts the bytes after the eight-byte header. A packet that fails
            // it keeps its magic, so its text still shows which one was cut short.
            if (!r.has(6)) return e;
            e.action = static_cast<std::uint8_t>(e.magic);
            r.skip(1);  // flags
            e.key = r.le16();
            e.modifiers = r.u8();
            e.kind = InputEvent::Kind::Keyboard;
            break;
        case 7:
            if (!r.has(4)) return e;
            // Mouse fields are big-endian, unlike the magic and the keyboard and gamepad fields.
            e.dx = s16(r.be16());
            e.dy = s16(r.be16());
            e.kind = InputEvent::Kind::Move;
            break;
        case 5:
            if (!r.has(10)) return e;
            e.x = s16(r.be16());
            e.y = s16(r.be16());
            r.skip(2);
            // The packet carries each reference dimension less one: 639 on the wire is read as
            // 640.
            e.reference_width = static_cast<std::int16_t>(s16(r.be16()) + 1);
            e.reference_height = static_cast<std::int16_t>(s16(r.be16()) + 1);
            e.kind = InputEvent::Kind::Position;
            break;
        case 8:  // the client's press (7) and release (8), each plus one
        case 9:
            if (!r.has(1)) return e;
            // Magic 8 gives action 7 and magic 9 gives action 8.
            e.action = static_cast<std::uint8_t>(e.magic - 1);
            e.button = r.u8();
            e.kind = InputEvent::Kind::Button;
            break;
        case 10:
            if (!r.has(4)) return e;
            e.amount = s16(r.be16());
            // The amount goes twice; two that differ are no scroll this host understands.
            if (s16(r.be16()) == e.amount) e.kind = InputEvent::Kind::Scroll;
            break;
        case 0x55000001:
            if (!r.has(2)) return e;
            e.amount = s16(r.be16());
            e.kind = InputEvent::Kind::HorizontalScroll;
            break;
        case 0x0C:
            // The fields below use 24 of these 26 bytes; the last two are required but not read.
            if (!r.has(26)) return e;
            r.skip(2);  // 0x1A
            e.controller = s16(r.le16());
            e.active_mask = r.le16();
            r.skip(2);  // 0x14
            e.buttons = r.le16();
            e.left_trigger = r.u8();
            e.right_trigger = r.u8();
            e.left_x = s16(r.le16());
            e.left_y = s16(r.le16());
            e.right_x = s16(r.le16());
            e.right_y = s16(r.le16());
            r.skip(2);  // 0x9C
            // The upper button bits come in a separate field near the end: a low half of 0x1000
            // and a high half of 0x0001 give 0x00011000.
            e.buttons |= static_cast<std::uint32_t>(r.le16()) << 16;
            e.kind = InputEvent::Kind::GamepadState;
            break;
        case 0x55000004:
            if (!r.has(8)) return e;
            e.controller = r.u8();
            e.controller_type = r.u8();
            e.capabilities = r.le16();
            e.supported_buttons = r.le32();
            e.kind = InputEvent::Kind::GamepadArrival;
            break;
        // Recognised by its magic alone, so whatever follows the header is ignored.
        case 0x0D:
            e.kind = InputEvent::Kind::HapticsEnable;
            break;
        default:
            break;
    }
    return e;
}

// Tests can compare these strings exactly, so the field order and number bases are part of the
// contract. In the key format the width of 4 includes the 0x prefix, so key 8 prints as 0x08.
std::string InputEvent::text() const {
    switch (kind) {
        case Kind::Keyboard:
            return fmt::format("key {:#04x} {} {}", key, action, modifiers);
        case Kind::Move:
            return fmt::format("move {} {}", dx, dy);
        case Kind::Position:
            return fmt::format("position {} {} {} {}", x, y, reference_width, reference_height);
        case Kind::Button:
            return fmt::format("button {} {}", action, button);
        case Kind::Scroll:
            return fmt::format("scroll {}", amount);
        case Kind::HorizontalScroll:
            return fmt::format("hscroll {}", amount);
        case Kind::GamepadState:
            return fmt::format("state {} {:#x} {:#x} {} {} {} {} {} {}", controller, active_mask,
                               buttons, left_trigger, right_trigger, left_x, left_y, right_x,
                               right_y);
        case Kind::GamepadArrival:
            // Supported buttons are printed before capabilities, the reverse of their order in the
            // packet.
            return fmt::format("arrival {} {} {:#x} {}", controller, controller_type,
                               supported_buttons, capabilities);
        case Kind::HapticsEnable:
            return "haptics";
        case Kind::Unknown:
            break;
    }
    // Reached for Unknown only. A scroll whose two amounts differ ends up here too, as "unknown
    // 0xa".
    return fmt::format("unknown {:#x}", magic);
}

// Gives one event per record in the same order, Unknown ones included, so an index into the result
// also fits the records. The channel is not carried over.
std::vector<InputEvent> read_input_events(const std::vector<InputRecord>& records) {
    std::vector<InputEvent> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(read_input_event(r.packet));
    return out;
}

std::vector<std::string> input_event_texts(const std::vector<InputRecord>& records) {
    std::vector<std::string> out;
    for (const auto& e : read_input_events(records)) out.push_back(e.text());
    return out;
}

}  // namespace pelsar::fakehost
