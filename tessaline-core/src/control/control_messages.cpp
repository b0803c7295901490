/*
 * Turns control-stream bytes into typed messages and back, holding no state of its own between
 * calls. A host version selects one constant table, whose type codes drive both sending and
 * reading. Outgoing messages are framed and encrypted by seal_control_message; incoming packets
 * pass through read_control_packet, which checks and decrypts them, and then
 * interpret_host_message, which matches the type against the table and picks the payload apart.
 * Both directions take their IV from control_message_iv, so the two must agree on its form. A
 * termination's reason is finally mapped to an application code by termination_code.
 */
#include "control/control_messages.h"

#include <cstring>

#include "core/byte_buffer.h"
#include "core/core_log.h"

namespace tessaline::core {
namespace {

constexpr std::uint16_t X = kCtlAbsent;

// Type codes stand in ControlIndex order, so a new index needs an entry at the same place in every
// table. X marks a message the generation does not have. Here start B sends the whole 16-byte
// array, as its length entry says.
constexpr ControlTable kGen3{3,
                             {0x1407, 0x1410, 0x1404, 0x140C, 0x1417, X, X, X, X, X, X, X, X},
                             {2, 16, 24, 32, 64},
                             {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0},
                             true,
                             false};
constexpr ControlTable kGen4{4,
                             {0x0606, 0x0609, 0x0604, 0x060A, 0x0611, X, X, X, X, X, X, X, X},
                             {2, 1, 24, 32, 64},
                             {},
                             true,
                             false};
constexpr ControlTable kGen5{5,
                             {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, X, X, X, X, X, X, X},
                             {2, 1, 24, 32, 80},
                             {},
                             false,
                             false};
constexpr ControlTable kGen7{
    7,
    {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B, 0x0100, 0x010E, X, X, X, X},
    {2, 1, 24, 32, 80},
    {},
    false,
    false};
// Used from 7.1.431 on. The four codes after 0x010E are filled in only here, so trigger rumble,
// motion, LED and adaptive trigger requests are recognised from these hosts alone.
constexpr ControlTable kGen7Encrypted{8,
                                      {0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B,
                                       0x0109, 0x010E, 0x5500, 0x5501, 0x5502, 0x5503},
                                      {2, 1, 24, 32, 80},
                                      {},
                                      true,
                                      true};

// Shifting instead of copying memory keeps the wire order little-endian whatever the machine's own
// order: 0x0305 is stored as 05 03.
void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Fields of a host message; a field the message is too short to hold reads as zero.
struct Fields {
    // The read position moves on with each field, so fields must be read in the order the message
    // carries them.
    ByteBuffer le;
    explicit Fields(const ControlMessage& m) {
        buffer_init(le, const_cast<std::uint8_t*>(m.payload.data()), 0,
                    static_cast<std::uint32_t>(m.payload.size()), kLittleEndian);
    }
    std::uint8_t u8() {
        std::uint8_t v;
        buffer_read_u8(le, v);
        return v;
    }
    std::uint16_t u16() {
        std::uint16_t v;
        buffer_read_u16(le, v);
        return v;
    }
    void skip(std::uint32_t n) {
        // When the skip runs past the end, the position is put at the end. Otherwise the next read
        // would take bytes that were meant to be skipped.
        if (!buffer_advance(le, n)) le.position = le.length;
    }
    void bytes(std::uint8_t* out, std::uint32_t n) { buffer_read_bytes(le, out, n); }
};

}  // namespace

// Majors 3, 4 and 5 match exactly; what remains is split at 7.1.431, so 7.1.430 gets the plain
// table and 7.1.431 the encrypted one. The tables are static, so a pointer to the result stays
// valid.
const ControlTable& control_table_for(const HostVersion& v) {
    if (v.major == 3) return kGen3;
    if (v.major == 4) return kGen4;
    if (v.major == 5) return kGen5;
    if (v.at_least(7, 1, 431)) return kGen7Encrypted;
    return kGen7;
}

// In the v2 form, client sequence 0x01020304 gives 04 03 02 01, six zeros, then CC. The sender's
// letter at byte 10 keeps the two directions apart, since both use the same key and may reach the
// same sequence number.
int control_message_iv(std::uint32_t sequence, bool v2_form, bool from_host, std::uint8_t iv[16]) {
    std::memset(iv, 0, 16);
    if (v2_form) {
        put_le32(iv, sequence);
        iv[10] = from_host ? 'H' : 'C';
        iv[11] = 'C';
        return 12;
    }
    // Older GFE hosts take only the low byte, so the IV repeats every 256 messages. That is the
    // nonce those peers expect; nothing on this side can strengthen it without breaking them.
    iv[0] = static_cast<std::uint8_t>(sequence);
    return 16;
}

// The packet is marker at 0, length at 2, sequence at 4, tag at 8 and ciphertext from 24. The type
// and inner length are encrypted along with the payload. The payload may be at most 65511 bytes,
// because length + 24 has to fit in 16 bits.
bool seal_control_message(CipherContext* context, const std::uint8_t key[16], bool v2_form,
                          std::uint32_t sequence, std::uint16_t type, const std::uint8_t* payload,
                          std::size_t length, std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> plain(4 + length);
    put_le16(plain.data(), type);
    put_le16(plain.data() + 2, static_cast<std::uint16_t>(length));
    if (length != 0) std::memcpy(plain.data() + 4, payload, length);
    packet.assign(kCtlEncryptedHeader + plain.size(), 0);
    put_le16(packet.data(), kCtlEncryptedMarker);
    // Counts what follows this field: sequence 4, tag 16, inner header 4 and the payload. A 2-byte
    // payload gives 26 in a packet of 30 bytes.
    put_le16(packet.data() + 2, static_cast<std::uint16_t>(length + 24));
    put_le32(packet.data() + 4, sequence);
    std::uint8_t iv[16];
    const int iv_length = control_message_iv(sequence, v2_form, false, iv);
    int out_length = 0;
    return cipher_encrypt(context, kAes128Gcm, 0, key, 16, iv, iv_length, packet.data() + 8, 16,
                          plain.data(), static_cast<int>(plain.size()),
                          packet.data() + kCtlEncryptedHeader, &out_length);
}

std::optional<ControlMessage> read_control_packet(const std::uint8_t* data, std::size_t size,
                                                  bool encrypted, CipherContext* context,
                                                  const std::uint8_t key[16], bool v2_form) {
    if (size < 2) {
        core_log("Discarding runt control packet: %d < %d\n", static_cast<int>(size), 2);
        return std::nullopt;
    }
    ControlMessage m;
    // A plain packet carries no length field; what follows the type, possibly nothing, is the
    // payload.
    if (!encrypted) {
        m.type = le16(data);
        m.payload.assign(data + 2, data + size);
        return m;
    }
    if (le16(data) != kCtlEncryptedMarker) {
        core_log("Discarding unencrypted packet on encrypted control stream: %04x\n", le16(data));
        return std::nullopt;
    }
    // The sequence ends at byte 8 and must be readable before the length is judged.
    if (size < 8) {
        core_log("Discarding runt encrypted control packet: %d < %d\n", static_cast<int>(size), 8);
        return std::nullopt;
    }
    const std::size_t length = le16(data + 2);
    bool ok = true;
    // The length leaves out the marker and itself, hence the 4. Below 24 there is no room for
    // sequence, tag and inner header, and the subtraction below relies on that minimum.
    if (length + 4 > size) {
        core_log("Length exceeds packet boundary (needed %d, got %d)\n",
                 static_cast<int>(length + 4), static_cast<int>(size));
        ok = false;
    } else if (length < 24) {
        core_log("Received runt packet (%d). Unable to decrypt.\n", static_cast<int>(length));
        ok = false;
    }
    std::vector<std::uint8_t> plain;
    if (ok) {
        // Takes off sequence and tag: a length of 26 leaves 6 encrypted bytes, which are the inner
        // header and a 2-byte payload.
        const std::size_t cipher_length = length - 20;
        plain.resize(cipher_length);
        std::uint8_t iv[16];
        const int iv_length = control_message_iv(le32(data + 4), v2_form, true, iv);
        int out_length = 0;
        // At least 4 decrypted bytes are required because the type and the start of the payload
        // are taken from them without a further check.
        ok = context != nullptr &&
             cipher_decrypt(context, kAes128Gcm, 0, key, 16, iv, iv_length, data + 8, 16,
                            data + kCtlEncryptedHeader, static_cast<int>(cipher_length),
                            plain.data(), &out_length) &&
             out_length >= 4;
    }
    if (!ok) {
        core_log("Failed to decrypt control packet of size %d\n", static_cast<int>(size));
        return std::nullopt;
    }
    m.type = le16(plain.data());
    m.payload.assign(plain.begin() + 4, plain.end());
    return m;
}

HostMessage interpret_host_message(const ControlTable& table, bool sunshine,
                                   const ControlMessage& message) {
    HostMessage out;
    auto is = [&](int index) {
        // Without the first test, a message of type 0xFFFF would match the slots a table leaves
        // empty.
        return table.types[index] != kCtlAbsent && table.types[index] == message.type;
    };
    Fields f(message);
    HostRequest& r = out.request;
    if (is(kCtlTermination)) {
        out.kind = HostMessage::Kind::Termination;
        // A payload under 4 bytes holds a little-endian 16-bit reason, so 00 01 reads as 0x0100.
        // From 4 bytes on the reason is big-endian: 80 03 00 23 reads as 0x80030023.
        if (message.payload.size() + 2 < 6) {
            out.reason = f.u16();
        } else {
            const std::uint8_t* p = message.payload.data();
            out.reason = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3];
            out.long_reason = true;
        }
        return out;
    }
    out.kind = HostMessage::Kind::Request;
    if (is(kCtlRumble)) {
        r.kind = kCtlRumble;
        // The motor values start after four bytes that are not used here.
        f.skip(4);
        r.controller = f.u16();
        r.low = f.u16();
        r.high = f.u16();
    } else if (is(kCtlRumbleTriggers)) {
        r.kind = kCtlRumbleTriggers;
        r.controller = f.u16();
        r.low = f.u16();
        r.high = f.u16();
    } else if (is(kCtlMotionEvent)) {
        r.kind = kCtlMotionEvent;
        r.controller = f.u16();
        r.report_rate = f.u16();
        r.motion_type = f.u8();
    } else if (is(kCtlControllerLed)) {
        r.kind = kCtlControllerLed;
        r.controller = f.u16();
        r.red = f.u8();
        r.green = f.u8();
        r.blue = f.u8();
    } else if (is(kCtlAdaptiveTriggers)) {
        r.kind = kCtlAdaptiveTriggers;
        r.controller = f.u16();
        r.event_flags = f.u8();
        r.left_type = f.u8();
        r.right_type = f.u8();
        f.bytes(r.left_effect, 10);
        f.bytes(r.right_effect, 10);
    } else if (is(kCtlHdrMode)) {
        r.kind = kCtlHdrMode;
        r.hdr_enabled = f.u8() != 0;
        // The 13 values are read only from Sunshine hosts. If the message ends early, the
        // remaining values become zero.
        if (sunshine) {
            out.has_hdr_metadata = true;
            for (auto& value : out.hdr_metadata) value = f.u16();
        }
    } else {
        out.kind = HostMessage::Kind::Ignored;
    }
    return out;
}

// The two forms have separate codes, so long_reason must come from the same message as the reason.
// Reason 0x0100 in short form yields 0 once a frame was seen and -102 before that. Unlisted
// reasons pass through, and those with the top bit set come out negative.
int termination_code(std::uint32_t reason, bool long_reason, bool frame_seen) {
    if ((!long_reason && reason == 0x0100) || (long_reason && reason == 0x80030023u)) {
        return frame_seen ? 0 : -102;
    }
    if (long_reason && reason == 0x800E9302u) return -103;
    if (long_reason && reason == 0x800E9403u) return -104;
    return static_cast<int>(reason);
}

}  // namespace tessaline::core
