// The control stream's message tables per host generation, the encrypted framing and the reading
// of what the host sends. Pure functions over bytes, shared by the stream's threads and checked
// (and fuzzed) on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cipher.h"
#include "core/host_version.h"

namespace tessaline::core {

enum ControlIndex : int {
    kCtlStartA = 0,
    kCtlStartB = 1,
    kCtlInvalidateRefFrames = 2,
    kCtlLossStats = 3,
    kCtlFrameStats = 4,
    kCtlInputData = 5,
    kCtlRumble = 6,
    kCtlTermination = 7,
    kCtlHdrMode = 8,
    kCtlRumbleTriggers = 9,
    kCtlMotionEvent = 10,
    kCtlControllerLed = 11,
    kCtlAdaptiveTriggers = 12,
    kCtlIndexCount = 13,
};

inline constexpr std::uint16_t kCtlAbsent = 0xFFFF;
inline constexpr std::uint16_t kCtlPeriodicPing = 0x0200;
inline constexpr std::uint16_t kCtlLtrAck = 0x0350;
inline constexpr std::uint16_t kCtlFrameFecStatus = 0x5502;
inline constexpr std::uint16_t kCtlEncryptedMarker = 0x0001;
inline constexpr std::size_t kCtlEncryptedHeader = 24;  // marker, length, sequence, tag

struct ControlTable {
    int generation;  // 3, 4, 5, 7, or 8 for the encrypted generation 7
    std::uint16_t types[kCtlIndexCount];
    std::uint16_t lengths[5];  // payload lengths of indices 0..4
    std::uint8_t start_b[16];  // start-A payload is always two zero bytes
    bool idr_by_start_a;
    bool encrypted;
};

const ControlTable& control_table_for(const HostVersion& version);

// The IV of one encrypted control message. With the negotiated 0x01 bit: 12 bytes, sequence LE,
// zeros, then "CC" (client) or "HC" (host). Without it: 16 bytes, the sequence's low byte first.
// Returns the IV length.
int control_message_iv(std::uint32_t sequence, bool v2_form, bool from_host, std::uint8_t iv[16]);

// type + payload of one message, as read from a packet.
struct ControlMessage {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

// Seals type, length and payload into one encrypted packet (payload + 28 bytes).
bool seal_control_message(CipherContext* context, const std::uint8_t key[16], bool v2_form,
                          std::uint32_t sequence, std::uint16_t type, const std::uint8_t* payload,
                          std::size_t length, std::vector<std::uint8_t>& packet);
// One received packet; none (with its log line) for a runt, a plain packet on an encrypted
// stream, a length beyond the packet or a failed decryption.
std::optional<ControlMessage> read_control_packet(const std::uint8_t* data, std::size_t size,
                                                  bool encrypted, CipherContext* context,
                                                  const std::uint8_t key[16], bool v2_form);

// What a host message asks for.
struct HostRequest {
    std::uint32_t kind = 0;  // the table index: 6, 8, 9, 10, 11 or 12
    std::uint16_t controller = 0;
    std::uint16_t low = 0, high = 0;  // rumble motors / trigger motors
    std::uint16_t report_rate = 0;
    std::uint8_t motion_type = 0;
    std::uint8_t red = 0, green = 0, blue = 0;
    std::uint8_t event_flags = 0, left_type = 0, right_type = 0;
    std::uint8_t left_effect[10]{}, right_effect[10]{};
    bool hdr_enabled = false;
};

struct HostMessage {
    enum class Kind { Ignored, Termination, Request };
    Kind kind = Kind::Ignored;
    std::uint32_t reason = 0;
    bool long_reason = false;
    HostRequest request;
    bool has_hdr_metadata = false;
    std::uint16_t hdr_metadata[13]{};
};

HostMessage interpret_host_message(const ControlTable& table, bool sunshine,
                                   const ControlMessage& message);
// The code the termination reports: the host's reason mapped to the engine's codes.
int termination_code(std::uint32_t reason, bool long_reason, bool frame_seen);

}  // namespace tessaline::core
