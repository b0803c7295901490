// Control packets from the host, plain and encrypted, through every generation's message table.
// Flag byte: bit 0 encrypted stream, bit 1 the 12-byte IV form, bit 2 a frame was seen, bit 3
// "seal": the rest is a message the host encrypted with the stream's key, so the reader past
// the tag check sees fuzzed bytes too (a mutated sealed packet never passes the tag).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/control_messages.h"
#include "core/cipher.h"

using namespace tessaline::core;

namespace {

constexpr std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The packet a host sends for `plain` (type, length and payload as it would encrypt them).
std::vector<std::uint8_t> seal_as_host(CipherContext* context, bool v2_form, std::uint32_t sequence,
                                       const std::uint8_t* plain, std::size_t size) {
    std::vector<std::uint8_t> input(plain, plain + size);
    std::vector<std::uint8_t> packet(kCtlEncryptedHeader + size + 16);
    const std::size_t length = size + 20;
    packet[0] = kCtlEncryptedMarker & 0xFF;
    packet[1] = kCtlEncryptedMarker >> 8;
    packet[2] = static_cast<std::uint8_t>(length);
    packet[3] = static_cast<std::uint8_t>(length >> 8);
    std::memcpy(packet.data() + 4, &sequence, 4);
    std::uint8_t iv[16];
    const int iv_length = control_message_iv(sequence, v2_form, true, iv);
    int out = 0;
    if (!cipher_encrypt(context, kAes128Gcm, 0, kKey, 16, iv, iv_length, packet.data() + 8, 16,
                        input.data(), static_cast<int>(input.size()),
                        packet.data() + kCtlEncryptedHeader, &out)) {
        return {};
    }
    packet.resize(kCtlEncryptedHeader + static_cast<std::size_t>(out));
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0xFF00) return 0;
    static CipherContext* context = cipher_create();
    const std::uint8_t flags = data[0];
    const bool v2_form = flags & 2;
    bool encrypted = flags & 1;
    std::vector<std::uint8_t> packet(data + 1, data + size);
    if (flags & 8) {
        packet = seal_as_host(context, v2_form, 7, data + 1, size - 1);
        encrypted = true;
    }
    const auto message =
        read_control_packet(packet.data(), packet.size(), encrypted, context, kKey, v2_form);
    if (!message) return 0;
    for (const char* version : {"3.0.0.0", "4.0.0.0", "5.0.0.0", "7.1.400.0", "7.1.431.-1"}) {
        HostVersion v;
        parse_app_version(version, v);
        const HostMessage m =
            interpret_host_message(control_table_for(v), v.is_sunshine(), *message);
        if (m.kind == HostMessage::Kind::Termination)
            termination_code(m.reason, m.long_reason, flags & 4);
    }
    return 0;
}
